// Transitional: the units still declared in their service files, exported to the registry until each
// moves to binding/.
#include "binding/registry.hpp"

namespace ombrix::registry {
PyTypeObject* cls_SessionStats();
extern PyMethodDef fn_scan_usage_file;
extern PyMethodDef fn_scan_usage_files;
}  // namespace ombrix::registry

namespace ombrix::bindings::usage {
inline constexpr std::array<registry::Entry, 3> exports = {
    registry::Entry{"SessionStats", registry::Kind::Class, nullptr, &registry::cls_SessionStats},
    registry::Entry{"scan_usage_file", registry::Kind::Function, &registry::fn_scan_usage_file, nullptr},
    registry::Entry{"scan_usage_files", registry::Kind::Function, &registry::fn_scan_usage_files, nullptr}};
}  // namespace ombrix::bindings::usage
static_assert(::ombrix::registry::unit_matches("usage", ::ombrix::bindings::usage::exports));
const ::ombrix::registry::Unit ombrix::registry::unit_usage = {::ombrix::bindings::usage::exports.data(),
                                                          ::ombrix::bindings::usage::exports.size()};
