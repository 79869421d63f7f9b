// Python declarations of the token counters: the heuristic estimate and the byte-pair encoder.
#include "binding/cpython_compat.hpp"
#include "binding/registry.hpp"
#include "services/tokenizer.hpp"

namespace ombrix::bindings::tokenizer {
namespace {

// Token ids below this are shared int objects; an id past it (only a hand-made table has one) is a new int.
constexpr std::uint32_t kSharedIds = 1u << 18;

// Only touched with the GIL held; never freed.
py::compat::SharedInts& shared_ids() {
    static py::compat::SharedInts* ints = new py::compat::SharedInts(kSharedIds);
    return *ints;
}

}  // namespace

// The token ids of a text as a list of ints. The encoder calls the appending lambda inline, id by id.
py::Owned encode_to_list(const ombrix::tokenizer::Bpe& bpe, std::string_view text) {
    py::compat::GrowingList list(text.size() / 3);
    py::compat::SharedInts& ids = shared_ids();
    bpe.encode(text, [&](std::uint32_t id) {
        if (id < kSharedIds) [[likely]] {
            list.append(ids.take(id));
        } else {
            PyObject* obj = PyLong_FromUnsignedLong(id);
            if (!obj) {
                py::null_result();
                throw py::PythonError{};
            }
            list.append(obj);
        }
    });
    return list.finish();
}

}  // namespace ombrix::bindings::tokenizer

// ranks_data: (token bytes, rank) pairs, converted straight into the table; a token is bytes, bytearray or a
// sequence of ints 0-255, a rank any int up to 2^32 - 1. A failure drops everything built so far.
template <>
struct ombrix::py::From<ombrix::tokenizer::RankTable> {
    static bool convert(PyObject* obj, tokenizer::RankTable& out, Keep& keep) {
        HeldItems items;
        if (!hold_sequence_items(obj, keep, items)) return false;
        out.reserve(items.size());
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject* item = items[i];
            std::uint32_t rank = 0;
            if (!check_tuple(item, 2) || !From<std::vector<std::uint8_t>>::convert(PyTuple_GET_ITEM(item, 0), bytes, keep) ||
                !From<std::uint32_t>::convert(PyTuple_GET_ITEM(item, 1), rank, keep))
                return false;
            out.insert(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), rank);
        }
        return true;
    }
};

namespace ombrix::bindings::tokenizer {

namespace core = ombrix::tokenizer;
using core::Bpe;
using py::arg;

constexpr auto bpe_tokenizer = py::record_class<Bpe>(
    "BpeTokenizer",
    "BPE tokenizer that accepts pre-computed merge ranks.\n\n"
    "Built once from (token bytes, rank) pairs and (special text, id) pairs, then used through\n"
    "count_tokens, encode and count_tokens_batch.",
    py::constructor(&Bpe::build, arg("name"), arg("ranks_data"), arg("special_tokens")),
    py::property("name", &Bpe::name, "The tokenizer name."),
    py::method("count_tokens", &Bpe::count, "Number of tokens in the text (the length of encode).", arg("text")),
    py::method("encode", &encode_to_list, "The token ids of the text.", arg("text")),
    py::method("count_tokens_batch", &Bpe::count_batch,
               "Token counts of many texts, computed in parallel, in input order.", arg("texts")));

constexpr auto count_tokens_fast = py::function(
    "count_tokens_fast", &core::count_fast,
    "Fast approximate token count (about 90% accurate).\n\n"
    "Based on whitespace, punctuation and typical subword splitting ratios; for quick budget\n"
    "estimation when loading a full BPE model is too expensive.",
    arg("text"));
constexpr auto count_tokens_fast_batch =
    py::function("count_tokens_fast_batch", &core::count_fast_batch,
                 "Fast approximate token counts of many texts, computed in parallel, in input order.", arg("texts"));

}  // namespace ombrix::bindings::tokenizer

OMBRIX_CLASS_OF(tokenizer, bpe_tokenizer);
OMBRIX_UNIT(tokenizer, bpe_tokenizer, count_tokens_fast, count_tokens_fast_batch);
