// Python declarations of tool-call signatures.
#include "binding/registry.hpp"
#include "signature.hpp"

namespace ombrix::signature {
// The walk over a call's arguments runs Python code (repr(), __index__, __float__) and lives in
// signature.cpp beside the notation it writes.
py::Owned signature_of(std::string_view tool_name, py::BorrowedDict arguments);
std::vector<py::Owned> batch_signatures(const std::vector<std::tuple<std::string_view, py::BorrowedDict>>& tool_calls);
}  // namespace ombrix::signature

namespace ombrix::bindings::signature {

namespace core = ombrix::signature;
using py::arg;

constexpr auto compute_signature = py::function(
    "compute_signature", &core::signature_of,
    "Signature of a tool call: 16 hex digits of XXH3-128 (low half) over the tool name and the\n"
    "arguments rendered with their keys sorted.",
    arg("tool_name"), arg("arguments"));
constexpr auto compute_batch_signatures =
    py::function("compute_batch_signatures", &core::batch_signatures,
                 "Signatures of a list of (tool_name, arguments) tuples, in input order.", arg("tool_calls"));
constexpr auto signature_similarity = py::function(
    "signature_similarity", &core::similarity,
    "Fraction of character positions at which two signatures agree; 0.0 for different lengths.", arg("sig1"),
    arg("sig2"));

}  // namespace ombrix::bindings::signature

OMBRIX_UNIT(signature, compute_signature, compute_batch_signatures, signature_similarity);
