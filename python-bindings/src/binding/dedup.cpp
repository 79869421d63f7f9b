// Python declarations of content block deduplication.
#include "binding/registry.hpp"
#include "services/dedup.hpp"

// (hash, block, is_duplicate): the hash as 12 hex digits, or '' for a block too short to hash.
template <>
struct ombrix::py::ToPython<ombrix::dedup::HashedBlock> {
    // Only a block with `hashed` set has its 48-bit hash formatted. Any other block gets an empty
    // first element, which is the '' Python sees for a block too short to hash.
    static PyObject* convert(const dedup::HashedBlock& b) {
        return to_python(std::tuple<std::string, std::string_view, bool>{
            b.hashed ? dedup::format_hash(b.hash48) : std::string(), b.text, b.duplicate});
    }
};

// (block_index, hash)
template <>
struct ombrix::py::ToPython<ombrix::dedup::Duplicate> {
    // The index is widened to a 64-bit unsigned integer. The hash goes through the same
    // format_hash as in the HashedBlock conversion, so both functions show a hash in the same text
    // form.
    static PyObject* convert(const dedup::Duplicate& d) {
        return to_python(std::pair<std::uint64_t, std::string>{d.index, dedup::format_hash(d.hash48)});
    }
};

namespace ombrix::bindings::dedup {

namespace core = ombrix::dedup;
using py::arg;

// Each returned element comes from the HashedBlock conversion above. min_block_length appears in
// the Python signature with its default of 50.
constexpr auto rolling_hash_blocks = py::function(
    "rolling_hash_blocks", &core::hash_blocks,
    "Split content into paragraphs and fenced code blocks and hash each one.\n\n"
    "Returns (hash, block, is_duplicate) per block in order; hash is 12 hex digits of XXH3-64 over\n"
    "the normalised block, or '' for a block shorter than min_block_length bytes once trimmed.",
    arg("content"), arg("min_block_length", 50));
constexpr auto normalize_block = py::function(
    "normalize_block", &core::normalize,
    "Trim, collapse whitespace runs to one space, lower-case ASCII letters and drop trailing . , ; :", arg("block"));
// The default of 50 is the same as for rolling_hash_blocks. Each pair comes from the Duplicate
// conversion above, so the block where a hash first occurs is never listed.
constexpr auto find_duplicate_blocks =
    py::function("find_duplicate_blocks", &core::find_duplicates,
                 "List (block_index, hash) for every block whose hash occurred for an earlier block.",
                 arg("content"), arg("min_block_length", 50));

}  // namespace ombrix::bindings::dedup

OMBRIX_UNIT(dedup, rolling_hash_blocks, normalize_block, find_duplicate_blocks);
