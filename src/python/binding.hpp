// The binding layer between CPython and the core: owned references,
// failures as lazily raised exceptions, value conversions, type creation,
// and the entry-point rows from which each function's method record, text
// signature, argument binding with CPython-style TypeError texts and the
// guard that keeps C++ faults from unwinding into the interpreter are built.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <exception>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "io.hpp"
#include "result.hpp"

namespace quorvane::py {

// An owned reference. steal() adopts a new reference, borrow() takes one.
class Object {
public:
    Object() noexcept = default;
    static Object steal(PyObject* p) noexcept { return Object(p); }
    static Object borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Object(p);
    }
    Object(const Object& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Object& operator=(Object o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Object() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over to the caller.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Object(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Thrown for a broken invariant; the guard raises the internal-fault
// exception with this text.
class InternalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one way an entry point fails: a Python exception already set (by a
// Python API call that failed), or an exception class and message that
// become an exception only when raised or when its text is needed for
// nesting.
class Failure {
public:
    // The exception currently set; it stays set until raised.
    static Failure pending() noexcept { return Failure(nullptr, {}); }
    static Failure os_error(std::string message) { return Failure(PyExc_OSError, std::move(message)); }
    static Failure runtime_error(std::string message) {
        return Failure(PyExc_RuntimeError, std::move(message));
    }
    // An I/O error raised directly: its class follows its kind.
    static Failure from_io(const Error& e);

    Failure(Failure&&) noexcept = default;
    Failure& operator=(Failure&&) noexcept = default;

    // Sets the exception. A pending failure with no exception set is a
    // broken invariant and raises the internal fault instead.
    void raise() &&;
    // "TypeName: message", as inner failures read inside outer messages. A
    // pending failure hands its exception over to the text.
    std::string text() &&;

private:
    Failure(PyObject* cls, std::string message) noexcept : cls_(cls), message_(std::move(message)) {}

    PyObject* cls_;  // a static exception class, not owned; nullptr while pending
    std::string message_;
};

// A value, or the failure of the entry point that wanted it. Where the value
// is an Object, a null one also means "a Python exception is set", as the
// Python API reports it.
template <class T>
using PyResult = Result<T, Failure>;

// The error of a Python API call that failed and set its exception.
inline Unexpected<Failure> python_error() noexcept { return {Failure::pending()}; }

// The value, or OSError "<prefix><error text>".
template <class T>
PyResult<T> or_os_error(Result<T>&& r, const char* prefix) {
    if (!r) return unexpected(Failure::os_error(prefix + r.error().text()));
    return std::move(*r);
}

// The internal-fault exception type (derived from BaseException).
PyObject* internal_fault_type();
void raise_internal_fault(const char* text);

// Runs an entry point's body. A C++ exception becomes the internal-fault
// exception. Returns the body's result, or the error value on a fault.
template <class R, class F>
R guarded(R error_value, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
        return error_value;
    } catch (...) {
        raise_internal_fault(nullptr);
        return error_value;
    }
}

// Hands an implementation's result to the interpreter: the new reference, or
// nullptr with its failure raised.
inline PyObject* finish(PyResult<Object>&& r) {
    if (!r) {
        std::move(r).error().raise();
        return nullptr;
    }
    if (!*r) Failure::pending().raise();
    return r->release();
}

// Value conversions; each returns false with an exception set on failure.
bool to_text(PyObject* value, std::string& out);
bool to_bytes(PyObject* value, Bytes& out);
bool to_u64_vector(PyObject* value, std::vector<std::uint64_t>& out);
bool to_bool(PyObject* value, bool& out);
// TypeError "'<qualname>' object cannot be converted to '<kind>'".
void raise_cannot_convert(PyObject* value, const char* kind);

// Replaces a pending exception whose class is exactly TypeError by a new
// TypeError "argument '<name>': <text>"; other classes are left alone.
void rewrap_argument_error(const char* name);

// Converts one argument (or attribute value) named `name`; on failure its
// TypeError is relabelled with the name and false returned.
template <class T, class Conv>
bool convert_argument(const char* name, PyObject* value, T& out, Conv conv) {
    if (conv(value, out)) return true;
    rewrap_argument_error(name);
    return false;
}

// The type's qualified name, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// New Python values; null with an exception set when they cannot be made.
Object new_str(std::string_view s);
Object new_bytes(std::span<const std::uint8_t> b);
Object new_u64_list(std::span<const std::uint64_t> v);

// Adds an object to the module under name and appends the name to __all__;
// false with an exception set on failure.
bool add_to_module(PyObject* module, const char* name, PyObject* obj);

// The flags of every class of the module. Immutable, as CPython's own
// extension types are: Python code that could replace __new__ or another
// slot could make an object whose C++ part was never built. Not a base type,
// since a subclass could do the same through its own __new__.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Creates a heap type from its spec. On failure during module
// initialisation returns nullptr with the exception set; later the failure
// is printed and InternalFault("failed to create type object for
// <class_name>") thrown.
PyTypeObject* make_type(PyType_Spec& spec, const char* class_name, bool during_init);

// ---- entry points ----
//
// Each entry point is one row: a struct derived from Row that gives
//   name    the Python name ("__new__" for a constructor),
//   params  the parameters, in order, all positional-or-keyword,
//   doc     the doc text after the text signature,
//   run     the implementation, taking the converted arguments (after `self`
//           for a method) and returning PyResult<Object>,
// and, where they differ from Row's, `kind` and `cls`. method_def<R>() and
// construct<R> build from it the method record, the text signature, the
// argument binding with its TypeError texts, the conversion of each argument
// by its C++ type (failures relabelled with the parameter name) and the
// internal-fault guard.

// What an omitted optional argument gives the implementation.
struct Default {
    enum class Holds { Nothing, Text, Flag };
    constexpr Default() = default;
    constexpr Default(const char* t) : text(t), holds(Holds::Text) {}
    constexpr Default(bool b) : flag(b), holds(Holds::Flag) {}

    const char* text = nullptr;
    bool flag = false;
    Holds holds = Holds::Nothing;
};

struct Param {
    const char* name;
    const char* shown = nullptr;   // the default as the text signature shows it; nullptr: required
    Default value = {};            // what the implementation gets when the argument is omitted
    bool none_is_default = false;  // an explicit None counts as omitted
};

enum class Kind {
    Function,      // a module function
    StaticMethod,  // a static method of cls
    Method,        // a method of cls without arguments; run(self)
    Constructor,   // cls's tp_new; the text signature goes into the class doc
};

struct Row {
    static constexpr Kind kind = Kind::Function;
    static constexpr const char* cls = nullptr;
    static constexpr std::array<Param, 0> params = {};
};

// What argument binding needs of a row.
struct Binding {
    const char* name;
    const char* cls;  // nullptr for module functions
    std::span<const Param> params;
    std::size_t required;  // the first `required` params have no default
};

// Binds a vectorcall-style argument list into slots (one per parameter,
// borrowed references, nullptr when not given). On failure a TypeError is set
// and false returned.
bool bind_fastcall(const Binding& b, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** slots);
// The same for a tuple and a dict (a constructor).
bool bind_tuple(const Binding& b, PyObject* args, PyObject* kwargs, PyObject** slots);

// "<name>(<params>)\n--\n\n<doc>": the text signature the interpreter shows,
// then the doc text.
std::string doc_with_signature(const char* name, bool with_self, std::span<const Param> params,
                               const char* doc);

// Converts an argument to the implementation's parameter type.
inline bool from_python(PyObject* value, std::string& out) { return to_text(value, out); }
inline bool from_python(PyObject* value, Bytes& out) { return to_bytes(value, out); }
inline bool from_python(PyObject* value, bool& out) { return to_bool(value, out); }

inline PyCFunction as_cfunction(auto f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

namespace entry {

template <class R>
inline constexpr std::size_t param_count = std::size(R::params);

template <class F>
struct RunArgs;
template <class... A>
struct RunArgs<PyResult<Object> (*)(A...)> {
    using Args = std::tuple<std::decay_t<A>...>;
};

template <class R>
consteval std::size_t required_count() {
    std::size_t n = 0;
    while (n < param_count<R> && R::params[n].shown == nullptr) ++n;
    for (std::size_t i = n; i < param_count<R>; ++i)
        if (R::params[i].shown == nullptr) throw "a required parameter follows an optional one";
    return n;
}

template <class R>
inline constexpr Binding binding{R::name, R::cls, R::params, required_count<R>()};

template <class T>
consteval bool default_fits(const Default& d) {
    if constexpr (std::is_same_v<T, bool>) return d.holds == Default::Holds::Flag;
    else if constexpr (std::is_same_v<T, std::string>) return d.holds == Default::Holds::Text;
    else return false;
}

template <class T>
T default_value(const Default& d) {
    if constexpr (std::is_same_v<T, bool>) return d.flag;
    else return T(d.text);
}

template <class R, std::size_t I, class T>
bool convert(PyObject* value, T& out) {
    constexpr const Param& p = R::params[I];
    if constexpr (p.shown != nullptr) {
        static_assert(default_fits<T>(p.value), "the default does not fit the parameter's type");
        if (value == nullptr || (p.none_is_default && value == Py_None)) {
            out = default_value<T>(p.value);
            return true;
        }
    }
    return convert_argument(p.name, value, out, [](PyObject* v, T& o) { return from_python(v, o); });
}

// Converts the bound slots in parameter order, stopping at the first
// failure, and runs the implementation.
template <class R, std::size_t... I>
PyResult<Object> invoke(PyObject* const* slots, std::index_sequence<I...>) {
    typename RunArgs<decltype(&R::run)>::Args args;
    static_assert(std::tuple_size_v<decltype(args)> == param_count<R>,
                  "run takes one argument per parameter");
    if (!(convert<R, I>(slots[I], std::get<I>(args)) && ...)) return python_error();
    return R::run(std::move(std::get<I>(args))...);
}

// Runs the implementation on the bound slots, holding a reference to each
// argument until it returns: a conversion may run Python code (__len__,
// __iter__, __index__) that drops the caller's last reference, as a value
// of the keyword dict handed to a constructor can be dropped.
template <class R>
PyResult<Object> bound_call(PyObject* const* slots) {
    std::array<Object, param_count<R>> held;
    for (std::size_t i = 0; i < param_count<R>; ++i) held[i] = Object::borrow(slots[i]);
    return invoke<R>(slots, std::make_index_sequence<param_count<R>>());
}

// The slots array: one per parameter, at least one so that it is no
// zero-length array.
template <class R>
using Slots = PyObject* [param_count<R> > 0 ? param_count<R> : 1];

template <class R>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Slots<R> slots;
        if (!bind_fastcall(binding<R>, args, nargsf, kwnames, slots)) return nullptr;
        return finish(bound_call<R>(slots));
    });
}

template <class R>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
    static_assert(param_count<R> == 0, "a method row takes no parameters");
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return finish(R::run(self)); });
}

}  // namespace entry

// The doc string of a row: its text signature, then its doc text; made once.
template <class R>
const char* doc_of() {
    static const std::string doc = doc_with_signature(R::kind == Kind::Constructor ? R::cls : R::name,
                                                      R::kind == Kind::Method, R::params, R::doc);
    return doc.c_str();
}

// The method record of a module function or method row.
template <class R>
PyMethodDef method_def() {
    static_assert(R::kind != Kind::Constructor, "a constructor goes into the type's slots");
    if constexpr (R::kind == Kind::Method)
        return {R::name, as_cfunction(&entry::noargs<R>), METH_NOARGS, doc_of<R>()};
    else
        return {R::name, as_cfunction(&entry::fastcall<R>),
                METH_FASTCALL | METH_KEYWORDS | (R::kind == Kind::StaticMethod ? METH_STATIC : 0),
                doc_of<R>()};
}

// The tp_new slot of a constructor row. The type is not subclassable, so
// run needs no type.
template <class R>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    static_assert(R::kind == Kind::Constructor);
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        entry::Slots<R> slots;
        if (!bind_tuple(entry::binding<R>, args, kwargs, slots)) return nullptr;
        return finish(entry::bound_call<R>(slots));
    });
}

}  // namespace quorvane::py
