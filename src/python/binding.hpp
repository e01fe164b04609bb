// The binding layer between CPython and the core: owned references,
// argument binding with CPython-style TypeError texts, value conversions,
// failures as lazily raised exceptions, and the guard that keeps C++ faults
// from unwinding into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "io.hpp"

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

// Thrown inside an entry point when a Python exception is already set; the
// guard lets it pass through unchanged.
struct PythonErrorSet {};

// Thrown for a broken invariant; the guard raises the internal-fault
// exception with this text.
class InternalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns p, or throws PythonErrorSet when p is null (a Python API failure).
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PythonErrorSet{};
    return p;
}
inline Object own(PyObject* p) { return Object::steal(check(p)); }

// A failure of an entry point: a Python exception already set, or an
// exception class and message that become an exception only when raised or
// when its text is needed for nesting.
class Failure {
public:
    // Takes over the exception currently set.
    static Failure pending();
    static Failure os_error(std::string message) { return Failure(PyExc_OSError, std::move(message)); }
    static Failure runtime_error(std::string message) {
        return Failure(PyExc_RuntimeError, std::move(message));
    }
    // An I/O error raised directly: its class follows its kind.
    static Failure from_io(const Error& e);

    Failure(Failure&&) noexcept = default;
    Failure& operator=(Failure&&) noexcept = default;

    // Sets the exception.
    void raise() &&;
    // "TypeName: message", as inner failures read inside outer messages.
    std::string text() const;

private:
    Failure(PyObject* cls, std::string message) : cls_(cls), message_(std::move(message)) {}
    explicit Failure(Object exc) : exc_(std::move(exc)) {}

    PyObject* cls_ = nullptr;  // a static exception class, not owned
    std::string message_;
    Object exc_;  // set for a pending exception
};

// Raises the failure and throws PythonErrorSet, ending the entry point.
[[noreturn]] inline void raise_failure(Failure f) {
    std::move(f).raise();
    throw PythonErrorSet{};
}

// The value, or OSError "<prefix><error text>" raised.
template <class T>
T take_or_raise_os(Result<T> r, const char* prefix) {
    if (!r) raise_failure(Failure::os_error(prefix + r.error().text()));
    return std::move(*r);
}

// The internal-fault exception type (derived from BaseException).
PyObject* internal_fault_type();
void raise_internal_fault(const char* text);

// Runs an entry point's body. A C++ exception becomes the internal-fault
// exception; PythonErrorSet leaves the set exception in place. Returns the
// body's result, or the error value on failure.
template <class R, class F>
R guarded(R error_value, F&& body) noexcept {
    try {
        return body();
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) raise_internal_fault("an error was reported without an exception");
        return error_value;
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
        return error_value;
    } catch (...) {
        raise_internal_fault(nullptr);
        return error_value;
    }
}

// Argument descriptor of one entry point.
struct ArgSpec {
    const char* name;       // function name
    const char* cls;        // class name, or nullptr for module functions
    std::initializer_list<const char*> params;  // positional-or-keyword, in order
    std::size_t required;   // the first `required` params have no default
};

// Binds a vectorcall-style argument list into slots (one per parameter,
// borrowed references, nullptr when not given). On failure a TypeError is set
// and false returned.
bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, std::span<PyObject*> slots);
// The same for a tuple and a dict (the Patch constructor).
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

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

// Converts one argument; on failure rewraps it and throws PythonErrorSet.
template <class T, class Conv>
void convert_arg(const char* name, PyObject* value, T& out, Conv conv) {
    if (!conv(value, out)) {
        rewrap_argument_error(name);
        throw PythonErrorSet{};
    }
}

// The type's qualified name, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// New Python values.
Object new_str(std::string_view s);
Object new_bytes(std::span<const std::uint8_t> b);
Object new_u64_list(std::span<const std::uint64_t> v);

// Adds an object to the module under name and appends the name to __all__.
void add_to_module(PyObject* module, const char* name, PyObject* obj);

}  // namespace quorvane::py
