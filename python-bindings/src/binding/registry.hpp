// The registration table (registry.def) as constants, and how a binding unit exports its declarations.
//
// Each binding unit declares its names in namespace ombrix::bindings::<unit>, then exports them in order:
//
//     namespace ombrix::bindings::chunking {
//     ...declarations...
//     }  // namespace ombrix::bindings::chunking
//     OMBRIX_CLASS_OF(chunking, chunk_info);
//     OMBRIX_UNIT(chunking, chunk_by_sentences, chunk_by_chars, ..., chunk_info, ...);
//
// The build fails when a unit's declarations differ from its part of the table (a name missing, extra,
// repeated, misspelt, of the wrong kind or out of order), when the table's counts are wrong or a name
// repeats, and (at link time) when a unit of the table exports nothing.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "binding/classes.hpp"

namespace ombrix::registry {

enum class Kind : unsigned char { Unit, Class, Function };

struct Line {
    Kind kind;
    std::string_view name;
};

inline constexpr Line kTable[] = {
#define UNIT(unit) {Kind::Unit, #unit},
#define CLASS(name) {Kind::Class, #name},
#define FUNCTION(name) {Kind::Function, #name},
#include "binding/registry.def"
#undef UNIT
#undef CLASS
#undef FUNCTION
};

consteval std::size_t count_of(Kind kind) {
    std::size_t n = 0;
    for (const Line& line : kTable) n += line.kind == kind ? 1 : 0;
    return n;
}
consteval bool names_unique() {
    for (std::size_t i = 0; i < std::size(kTable); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (kTable[i].name == kTable[j].name && (kTable[i].kind == Kind::Unit) == (kTable[j].kind == Kind::Unit))
                return false;
    return true;
}
static_assert(count_of(Kind::Class) == 22, "the module registers 22 classes");
static_assert(count_of(Kind::Function) == 101, "the module registers 101 functions");
static_assert(names_unique(), "a name or unit appears twice in registry.def");

// One registered name as a unit exports it: a function's method definition or a class's type builder.
struct Entry {
    std::string_view name;  // NUL-terminated
    Kind kind;
    PyMethodDef* function;
    PyTypeObject* (*type)();
};

struct Unit {
    const Entry* entries;
    std::size_t count;
};

#define UNIT(unit) extern const Unit unit_##unit;
#define CLASS(name)
#define FUNCTION(name)
#include "binding/registry.def"
#undef UNIT
#undef CLASS
#undef FUNCTION

template <const auto& D>
consteval Entry entry_of() {
    using Decl = std::remove_cvref_t<decltype(D)>;
    if constexpr (requires { typename Decl::Record; }) {
        using R = typename Decl::Record;
        static_assert(&py::ClassOf<R>::decl == &D, "a class is exported by a declaration other than its OMBRIX_CLASS_OF");
        return {D.name, Kind::Class, nullptr, &py::type_of<R>};
    } else {
        return {py::function_name<D>.view(), Kind::Function, &py::function_def<D>, nullptr};
    }
}

template <const auto&... D>
inline constexpr std::array<Entry, sizeof...(D)> exports = {entry_of<D>()...};

// Whether a unit's exports are exactly its part of the table, in order.
template <std::size_t N>
consteval bool unit_matches(std::string_view unit, const std::array<Entry, N>& entries) {
    std::size_t line = 0;
    while (line < std::size(kTable) && !(kTable[line].kind == Kind::Unit && kTable[line].name == unit)) ++line;
    if (line == std::size(kTable)) return false;
    ++line;
    for (const Entry& entry : entries) {
        if (line == std::size(kTable) || kTable[line].kind != entry.kind || kTable[line].name != entry.name)
            return false;
        ++line;
    }
    return line == std::size(kTable) || kTable[line].kind == Kind::Unit;
}

}  // namespace ombrix::registry

// Exports the declarations of ombrix::bindings::<unit>, in registration order (at global scope).
#define OMBRIX_UNIT(unit, ...)                                                                             \
    namespace ombrix::bindings::unit {                                                                     \
    inline constexpr auto exports = ::ombrix::registry::exports<__VA_ARGS__>;                              \
    }                                                                                                      \
    static_assert(::ombrix::registry::unit_matches(#unit, ::ombrix::bindings::unit::exports),             \
                  "binding/" #unit ".cpp must export exactly its names of registry.def, in their order"); \
    const ::ombrix::registry::Unit ombrix::registry::unit_##unit = {::ombrix::bindings::unit::exports.data(), \
                                                                    ::ombrix::bindings::unit::exports.size()}
