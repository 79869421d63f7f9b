// Declaring a record type to Python as a class: one declaration, from which the heap type is built.
//
//     inline constexpr auto chunk_info = py::record_class<chunking::ChunkInfo>(
//         "ChunkInfo", "Chunk information with line numbers and offsets.",
//         py::init<std::string, std::uint64_t>(py::arg("text"), py::arg("start_line")),
//         py::field("text", &chunking::ChunkInfo::text, "The chunk's characters, not trimmed."),
//         py::method("find_all", &pattern_match::matcher_find_all, "Every match, in text order.", py::arg("text")));
//     ...
//     OMBRIX_CLASS_OF(chunking, chunk_info);
//
// Members: a constructor (`constructor` over a core function returning the record or Result<record>, or
// `init` building the record from its fields in order), read-only attributes (`field` over a data member,
// read in place; `property` over a function of the record), methods (`method` over a function whose first
// parameter is the record, or a member function, or a data member for a method that returns one), the
// repr/str/int slots, and for enumerations their variants and equality.
//
// An instance holds the record and the access flag of the access rule: a method whose receiver is a
// non-const reference changes the instance and takes exclusive access, everything else shared access;
// a conflict raises RuntimeError. A class without such a method is immutable and skips the flag.
//
// Types are built on first need (registration, or the first record returned), never at load time, under
// the GIL; they live as long as the process.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/functions.hpp"

namespace ombrix::py {

// ---------------------------------------------------------------------------------------------------
// Instances

template <class R>
struct Instance {
    PyObject_HEAD
    Py_ssize_t access;  // 0 free, > 0 readers, -1 a writer
    R record;
};

template <class R>
Instance<R>* instance_of(PyObject* self) noexcept {
    return reinterpret_cast<Instance<R>*>(self);
}

// The class of R once built (never freed), and for an enumeration its variants, indexed by value.
template <class R>
inline PyTypeObject* g_type = nullptr;
inline constexpr std::size_t kMaxVariants = 16;
template <class R>
inline PyObject* g_variants[kMaxVariants] = {};

template <class R>
PyTypeObject* type_of();  // builds the class on first need; nullptr with the exception set on failure

// ---------------------------------------------------------------------------------------------------
// Members of a class declaration

template <class Fn, class... Params>
struct Constructor {
    static constexpr std::string_view name = "__new__";
    Fn fn;
    std::tuple<Params...> params;
};

// Builds the record as R{fields...} from arguments of these types.
template <class... Types>
struct Aggregate {};

template <class Fn, class... Params>
constexpr Constructor<Fn, Params...> constructor(Fn fn, Params... params) {
    return {fn, {params...}};
}
template <class... Types, class... Params>
constexpr Constructor<Aggregate<Types...>, Params...> init(Params... params) {
    return {{}, {params...}};
}

template <class Member>
struct Field {
    std::string_view name;
    Member member;
    std::string_view doc;
};
template <class Member>
    requires std::is_member_object_pointer_v<Member>
constexpr Field<Member> field(std::string_view name, Member member, std::string_view doc) {
    return {name, member, doc};
}

template <class Fn>
struct Property {
    std::string_view name;
    Fn fn;
    std::string_view doc;
};
template <class Fn>
constexpr Property<Fn> property(std::string_view name, Fn fn, std::string_view doc) {
    return {name, fn, doc};
}

template <class Fn, class... Params>
struct Method {
    std::string_view name;
    Fn fn;
    std::string_view doc;
    std::tuple<Params...> params;
};
template <class Fn, class... Params>
constexpr Method<Fn, Params...> method(std::string_view name, Fn fn, std::string_view doc, Params... params) {
    return {name, fn, doc, {params...}};
}

enum class SlotKind { Repr, Str };
template <SlotKind K, class Fn>
struct TextSlot {
    static constexpr int slot = K == SlotKind::Repr ? Py_tp_repr : Py_tp_str;
    Fn fn;
};
template <class Fn>
constexpr TextSlot<SlotKind::Repr, Fn> repr(Fn fn) {
    return {fn};
}
template <class Fn>
constexpr TextSlot<SlotKind::Str, Fn> str(Fn fn) {
    return {fn};
}

template <class E>
struct Variant {
    std::string_view name;
    E value;
};
template <class E>
constexpr Variant<E> variant(std::string_view name, E value) {
    return {name, value};
}
// An enumeration's int(), ==/!= (with its own members and with integers) and no hash.
struct EnumBehaviour {};
inline constexpr EnumBehaviour enum_behaviour{};

template <class R, class... Members>
struct Class {
    using Record = R;
    std::string_view name;
    std::string_view doc;
    std::tuple<Members...> members;
};
template <class R, class... Members>
constexpr Class<R, Members...> record_class(std::string_view name, std::string_view doc, Members... members) {
    return {name, doc, {members...}};
}

// Ties a record type to its class declaration ombrix::bindings::<unit>::<decl> (at global scope, after the
// unit's declarations and before its OMBRIX_UNIT).
#define OMBRIX_CLASS_OF(unit, class_decl)                                                                   \
    template <>                                                                                           \
    struct ombrix::py::ClassOf<std::remove_cvref_t<decltype(::ombrix::bindings::unit::class_decl)>::Record> { \
        static constexpr const auto& decl = ::ombrix::bindings::unit::class_decl;                         \
    }

template <class M>
inline constexpr bool is_constructor = false;
template <class Fn, class... P>
inline constexpr bool is_constructor<Constructor<Fn, P...>> = true;
template <class M>
inline constexpr bool is_field = false;
template <class Member>
inline constexpr bool is_field<Field<Member>> = true;
template <class M>
inline constexpr bool is_property = false;
template <class Fn>
inline constexpr bool is_property<Property<Fn>> = true;
template <class M>
inline constexpr bool is_method = false;
template <class Fn, class... P>
inline constexpr bool is_method<Method<Fn, P...>> = true;
template <class M>
inline constexpr bool is_text_slot = false;
template <SlotKind K, class Fn>
inline constexpr bool is_text_slot<TextSlot<K, Fn>> = true;
template <class M>
inline constexpr bool is_variant = false;
template <class E>
inline constexpr bool is_variant<Variant<E>> = true;

// ---------------------------------------------------------------------------------------------------
// What a method's callable takes: its receiver, its other parameters, whether it changes the record

template <class F>
struct Receiver;
template <class Ret, class Self, class... A, bool NE>
struct Receiver<Ret (*)(Self, A...) noexcept(NE)> {
    using Record = std::remove_cvref_t<Self>;
    using Params = std::tuple<A...>;
    static constexpr bool exclusive =
        std::is_lvalue_reference_v<Self> && !std::is_const_v<std::remove_reference_t<Self>>;
};
template <class Ret, class C, class... A, bool NE>
struct Receiver<Ret (C::*)(A...) const noexcept(NE)> {
    using Record = C;
    using Params = std::tuple<A...>;
    static constexpr bool exclusive = false;
};
template <class Ret, class C, class... A, bool NE>
struct Receiver<Ret (C::*)(A...) noexcept(NE)> {
    using Record = C;
    using Params = std::tuple<A...>;
    static constexpr bool exclusive = true;
};
template <class T, class C>
    requires(!std::is_function_v<T>)
struct Receiver<T C::*> {
    using Record = C;
    using Params = std::tuple<>;
    static constexpr bool exclusive = false;
};

template <class M>
inline constexpr bool changes_record = false;
template <class Fn, class... P>
inline constexpr bool changes_record<Method<Fn, P...>> = Receiver<Fn>::exclusive;

template <class C>
inline constexpr bool is_mutable_class = false;
template <class R, class... Members>
inline constexpr bool is_mutable_class<Class<R, Members...>> = (changes_record<Members> || ...);

template <const auto& C>
using RecordOf = typename std::remove_cvref_t<decltype(C)>::Record;
template <const auto& C>
inline constexpr bool mutable_record = is_mutable_class<std::remove_cvref_t<decltype(C)>>;

// ---------------------------------------------------------------------------------------------------
// The access rule

// Holds shared or exclusive access to one instance for its scope; `held` is false (with RuntimeError set)
// when the access conflicts with what is held already.
template <bool Exclusive>
class Access {
public:
    explicit Access(Py_ssize_t& flag) noexcept : flag_(flag) {
        if constexpr (Exclusive) {
            held_ = flag_ == 0 ? true : raise_already_borrowed();
            if (held_) flag_ = -1;
        } else {
            held_ = flag_ >= 0 ? true : raise_already_mutably_borrowed();
            if (held_) ++flag_;
        }
    }
    ~Access() {
        if (!held_) return;
        if constexpr (Exclusive) {
            flag_ = 0;
        } else {
            --flag_;
        }
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    bool held() const noexcept { return held_; }

private:
    Py_ssize_t& flag_;
    bool held_ = false;
};

// Runs body under the access a member needs; an immutable class has no flag to take.
template <bool Mutable, bool Exclusive, class R, class Body>
PyObject* with_access(Instance<R>* inst, Body&& body) {
    if constexpr (Mutable) {
        Access<Exclusive> access(inst->access);
        if (!access.held()) return nullptr;
        return body();
    } else {
        return body();
    }
}

// ---------------------------------------------------------------------------------------------------
// Records as arguments and results

template <class R>
struct RecordName {
    static constexpr void write(TextWriter& w) { w.put(ClassOf<R>::decl.name); }
};
template <class R>
inline constexpr auto record_name = render<RecordName<R>>();

// The instance behind an argument of R's class (or a subclass), checked for shared access.
template <class R>
bool record_instance(PyObject* obj, Instance<R>*& out) noexcept {
    PyTypeObject* type = g_type<R>;  // no instance exists before the class does
    if (!type || !(Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type)))
        return raise_not_instance(obj, record_name<R>.c_str());
    out = instance_of<R>(obj);
    if (out->access < 0) return raise_already_mutably_borrowed();
    return true;
}

// A record argument by value: a copy, so that later use of the Python object cannot affect the call.
template <Record R>
struct From<R> {
    static bool convert(PyObject* obj, R& out, Keep&) {
        Instance<R>* inst = nullptr;
        if (!record_instance(obj, inst)) return false;
        out = inst->record;
        return true;
    }
};
// A record read in place: only for immutable classes, whose records nothing can change during the call.
template <Record R>
struct From<const R*> {
    static bool convert(PyObject* obj, const R*& out, Keep&) noexcept {
        static_assert(!is_mutable_class<std::remove_cvref_t<decltype(ClassOf<R>::decl)>>,
                      "a record of a class with changing methods is copied, not read in place");
        Instance<R>* inst = nullptr;
        if (!record_instance(obj, inst)) return false;
        out = &inst->record;
        return true;
    }
};
// A `const R&` parameter reads the record in place.
template <class A, bool Detached>
    requires(std::is_lvalue_reference_v<A> && std::is_const_v<std::remove_reference_t<A>> &&
             Record<std::remove_cvref_t<A>>)
struct ConverterFor<A, Detached> {
    using R = std::remove_cvref_t<A>;
    struct type {
        using Storage = const R*;
        static bool convert(PyObject* obj, Storage& out, Keep& keep) { return From<const R*>::convert(obj, out, keep); }
        template <class>
        static const R& pass(Storage& value) {
            return *value;
        }
    };
};

template <class R>
PyObject* alloc_instance(PyTypeObject* type, R&& record) {
    using Rec = std::remove_cvref_t<R>;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* inst = instance_of<Rec>(self);
    inst->access = 0;
    new (&inst->record) Rec(std::forward<R>(record));
    return self;
}

template <class R>
PyObject* new_instance(R&& record) {
    using Rec = std::remove_cvref_t<R>;
    PyTypeObject* type = g_type<Rec> ? g_type<Rec> : type_of<Rec>();
    if (!type) return nullptr;
    if constexpr (std::is_enum_v<Rec>) {
        const auto index = static_cast<std::size_t>(record);
        if (index >= kMaxVariants || !g_variants<Rec>[index]) {
            return raise_fault(Reason::UnknownEnumValue), nullptr;
        }
        return Py_NewRef(g_variants<Rec>[index]);
    } else {
        return alloc_instance(type, std::forward<R>(record));
    }
}

// ---------------------------------------------------------------------------------------------------
// Entry points of the members

template <const auto& C, std::size_t I>
struct MemberSite {
    static constexpr const auto& decl() { return std::get<I>(C.members); }
    static constexpr void write_display(TextWriter& w) {
        w.put(C.name);
        w.put('.');
        w.put(decl().name);
    }
};

template <const auto& C, std::size_t I>
using MemberType = std::remove_cvref_t<decltype(std::get<I>(C.members))>;

template <const auto& C, std::size_t I>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Fn = decltype(MemberType<C, I>::fn);
    using Site = MemberSite<C, I>;
    using R = RecordOf<C>;
    auto* inst = instance_of<R>(self);
    // The receiver is acquired before any argument is converted.
    return with_access<mutable_record<C>, Receiver<Fn>::exclusive>(inst, [&] {
        return Call<Site, typename Receiver<Fn>::Params, false>::run(
            args, nargs, kwnames, [inst](auto&&... a) -> decltype(auto) {
                return std::invoke(Site::decl().fn, inst->record, std::forward<decltype(a)>(a)...);
            });
    });
}

template <const auto& C, std::size_t I>
PyObject* method_noargs_entry(PyObject* self, PyObject*) {
    using Fn = decltype(MemberType<C, I>::fn);
    using R = RecordOf<C>;
    auto* inst = instance_of<R>(self);
    return with_access<mutable_record<C>, Receiver<Fn>::exclusive>(inst, [&] {
        return guarded([&]() -> PyObject* {
            constexpr auto fn = std::get<I>(C.members).fn;
            if constexpr (std::is_void_v<decltype(std::invoke(fn, inst->record))>) {
                std::invoke(fn, inst->record);
                return Py_NewRef(Py_None);
            } else {
                return to_python(std::invoke(fn, inst->record));
            }
        });
    });
}

// A field or property: a new object built from the record on every read.
template <const auto& C, std::size_t I>
PyObject* getter_entry(PyObject* self, void*) {
    using R = RecordOf<C>;
    auto* inst = instance_of<R>(self);
    return with_access<mutable_record<C>, false>(inst, [&] {
        return guarded([&]() -> PyObject* {
            constexpr const auto& member = std::get<I>(C.members);
            if constexpr (is_field<MemberType<C, I>>) {
                return to_python(inst->record.*(member.member));
            } else {
                return to_python(std::invoke(member.fn, inst->record));
            }
        });
    });
}

template <const auto& C, std::size_t I>
PyObject* text_slot_entry(PyObject* self) {
    using R = RecordOf<C>;
    auto* inst = instance_of<R>(self);
    return with_access<mutable_record<C>, false>(inst, [&] {
        return guarded([&]() -> PyObject* { return to_python(std::invoke(std::get<I>(C.members).fn, inst->record)); });
    });
}

template <const auto& C, std::size_t I>
PyObject* constructor_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    using R = RecordOf<C>;
    using Site = MemberSite<C, I>;
    using Fn = decltype(MemberType<C, I>::fn);
    if constexpr (requires { typename Callable<Fn>::Params; }) {
        return Call<Site, typename Callable<Fn>::Params, false>::run_tuple(
            args, kwargs, [subtype](auto&&... a) -> PyObject* {
                auto made = Site::decl().fn(std::forward<decltype(a)>(a)...);
                if constexpr (is_result<decltype(made)>::value) {
                    if (!made.ok()) return raise(made.error()), nullptr;
                    return alloc_instance(subtype, std::move(made).value());
                } else {
                    return alloc_instance(subtype, std::move(made));
                }
            });
    } else {
        return [&]<class... Types>(Aggregate<Types...>) {
            return Call<Site, std::tuple<Types...>, false>::run_tuple(
                args, kwargs, [subtype](auto&&... a) -> PyObject* {
                    return alloc_instance(subtype, R{std::forward<decltype(a)>(a)...});
                });
        }(Fn{});
    }
}

template <class R>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    instance_of<R>(self)->record.~R();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class R>
PyObject* enum_int_entry(PyObject* self) {
    return PyLong_FromLongLong(static_cast<long long>(instance_of<R>(self)->record));
}

// Equal to a member of the same class or to any integer (an int, a bool, anything with __index__) of the
// same value; NotImplemented otherwise, so Python falls back to identity. Ordering is not supported.
template <class R>
PyObject* enum_richcompare_entry(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return Py_NewRef(Py_NotImplemented);
    long long value = 0;
    if (PyObject_TypeCheck(other, Py_TYPE(self))) {
        value = static_cast<long long>(instance_of<R>(other)->record);
    } else if (PyIndex_Check(other)) {
        PyObject* index = PyNumber_Index(other);
        value = index ? PyLong_AsLongLong(index) : -1;
        Py_XDECREF(index);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // not a 64-bit integer: not equal to any member
            return Py_NewRef(Py_NotImplemented);
        }
    } else {
        return Py_NewRef(Py_NotImplemented);
    }
    const bool equal = value == static_cast<long long>(instance_of<R>(self)->record);
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------------------------------
// Texts and the type

template <const auto& C, std::size_t I>
struct MemberName {
    static constexpr void write(TextWriter& w) { w.put(std::get<I>(C.members).name); }
};
// A method's docstring starts with its signature line; a field's or property's is its text alone.
template <const auto& C, std::size_t I>
struct MemberDoc {
    static constexpr void write(TextWriter& w) {
        const auto& member = std::get<I>(C.members);
        if constexpr (is_method<MemberType<C, I>>) {
            w.put(member.name);
            Parameters<MemberSite<C, I>>::write_signature(w, true);
            w.put("\n--\n\n");
        }
        w.put(member.doc);
    }
};
template <const auto& C, std::size_t I>
inline constexpr auto member_name = render<MemberName<C, I>>();
template <const auto& C, std::size_t I>
inline constexpr auto member_doc = render<MemberDoc<C, I>>();

// Index of the constructor among the members, or the member count when there is none.
template <const auto& C>
inline constexpr std::size_t constructor_index = []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t index = sizeof...(I);
    ((index = is_constructor<MemberType<C, I>> && index == sizeof...(I) ? I : index), ...);
    return index;
}(std::make_index_sequence<std::tuple_size_v<decltype(C.members)>>{});

// The class docstring: "ToolCall(id, name, arguments=...)\n--\n\n" and its text for a class with a
// constructor, the text alone otherwise.
template <const auto& C>
struct ClassDoc {
    static constexpr void write(TextWriter& w) {
        constexpr std::size_t ctor = constructor_index<C>;
        if constexpr (ctor < std::tuple_size_v<decltype(C.members)>) {
            w.put(C.name);
            Parameters<MemberSite<C, ctor>>::write_signature(w, false);
            w.put("\n--\n\n");
        }
        w.put(C.doc);
    }
};
template <const auto& C>
struct QualifiedName {
    static constexpr void write(TextWriter& w) {
        w.put("ombrix_native.");
        w.put(C.name);
    }
};

// The parts of a type, collected from its declaration.
struct TypeParts {
    std::vector<PyType_Slot> slots;
    std::vector<PyGetSetDef> getters;
    std::vector<PyMethodDef> methods;
};

// Builds the heap type (immutable; subclassable only when it has a constructor). nullptr with the
// exception set on failure. The arrays are kept for the life of the process.
PyTypeObject* make_type(const char* qualified_name, const char* doc, Py_ssize_t basicsize,
                        void (*dealloc)(PyObject*), TypeParts parts, bool instantiable);
// Adds a class attribute while the (immutable) type is being set up.
bool add_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

template <const auto& C, std::size_t I>
void add_member(TypeParts& parts) {
    using M = MemberType<C, I>;
    using R = RecordOf<C>;
    if constexpr (is_constructor<M>) {
        parts.slots.push_back({Py_tp_new, reinterpret_cast<void*>(constructor_entry<C, I>)});
    } else if constexpr (is_field<M> || is_property<M>) {
        parts.getters.push_back(
            {member_name<C, I>.c_str(), getter_entry<C, I>, nullptr, member_doc<C, I>.c_str(), nullptr});
    } else if constexpr (is_method<M>) {
        if constexpr (std::tuple_size_v<decltype(std::get<I>(C.members).params)> == 0) {
            parts.methods.push_back(
                {member_name<C, I>.c_str(), method_noargs_entry<C, I>, METH_NOARGS, member_doc<C, I>.c_str()});
        } else {
            parts.methods.push_back({member_name<C, I>.c_str(),
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_entry<C, I>)),
                                     METH_FASTCALL | METH_KEYWORDS, member_doc<C, I>.c_str()});
        }
    } else if constexpr (is_text_slot<M>) {
        parts.slots.push_back({M::slot, reinterpret_cast<void*>(text_slot_entry<C, I>)});
    } else if constexpr (std::is_same_v<M, EnumBehaviour>) {
        static_assert(std::is_enum_v<R>);
        parts.slots.push_back({Py_nb_int, reinterpret_cast<void*>(enum_int_entry<R>)});
        parts.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare_entry<R>)});
        parts.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)});
    } else {
        static_assert(is_variant<M>, "not a member kind of a class declaration");  // added once the type exists
    }
}

template <const auto& C>
PyTypeObject* create_type() {
    using R = RecordOf<C>;
    static constexpr auto name = render<QualifiedName<C>>();
    static constexpr auto doc = render<ClassDoc<C>>();
    constexpr std::size_t count = std::tuple_size_v<decltype(C.members)>;
    TypeParts parts;
    [&]<std::size_t... I>(std::index_sequence<I...>) { (add_member<C, I>(parts), ...); }(
        std::make_index_sequence<count>{});
    PyTypeObject* type = make_type(name.c_str(), doc.c_str(), sizeof(Instance<R>), instance_dealloc<R>,
                                   std::move(parts), constructor_index<C> < count);
    if (!type) return nullptr;
    if constexpr (std::is_enum_v<R>) {
        // Each variant's instance, created once and owned for the life of the process.
        const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ([&] {
                if constexpr (is_variant<MemberType<C, I>>) {
                    constexpr const auto& v = std::get<I>(C.members);
                    static_assert(static_cast<std::size_t>(v.value) < kMaxVariants);
                    static constexpr auto variant_name = render<MemberName<C, I>>();
                    PyObject* self = type->tp_alloc(type, 0);
                    if (!self) return false;
                    instance_of<R>(self)->access = 0;
                    instance_of<R>(self)->record = v.value;
                    g_variants<R>[static_cast<std::size_t>(v.value)] = self;
                    return add_class_attribute(type, variant_name.c_str(), self);
                } else {
                    return true;
                }
            }() && ...);
        }(std::make_index_sequence<count>{});
        if (!ok) return nullptr;
    }
    return type;
}

// The class of R, built on first need. CPython may run Python code while building a type (a collection), and
// that code may need the same class: the second type built is then dropped.
template <class R>
PyTypeObject* type_of() {
    if (PyTypeObject* type = g_type<R>) return type;
    PyTypeObject* made = create_type<ClassOf<R>::decl>();
    if (!made) return nullptr;
    if (g_type<R>) {
        Py_DECREF(made);
    } else {
        g_type<R> = made;
    }
    return g_type<R>;
}

}  // namespace ombrix::py
