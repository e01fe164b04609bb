// Argument binding, text signatures, value conversions, failures, type
// creation and the internal-fault exception shared by every entry point of
// the module.
#include "binding.hpp"

#include <climits>
#include <cstring>
#include <new>

namespace quorvane::py {

namespace {

// "resolve_diff()" or "Patch.__new__()".
std::string display_name(const Binding& spec) {
    // Builds the prefix of every TypeError text here. A Binding without cls gives just the name
    // with "()".
    std::string f;
    if (spec.cls != nullptr) {
        f += spec.cls;
        f += '.';
    }
    f += spec.name;
    f += "()";
    return f;
}

// Replaces any pending exception with a TypeError whose message is text, decoded as UTF-8.
void set_type_error(const std::string& text) {
    PyErr_SetObject(PyExc_TypeError, new_str(text).get());
}

// Gives str(obj) as UTF-8 for use inside messages. A failing __str__ or an unencodable result is
// cleared and replaced by a placeholder, so building a message does not raise.
std::string str_of(PyObject* obj) {
    Object s = Object::steal(PyObject_Str(obj));
    if (!s) {
        PyErr_Clear();
        return "<str() failed>";
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (p == nullptr) {
        PyErr_Clear();
        return "<str() failed>";
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// "arguments" stays plural even for one parameter, on purpose: callers
// match these texts as they are.
bool too_many_positional(const Binding& spec, Py_ssize_t nargs) {
    // With required 1, three params and nargs 4 this gives "f() takes from 1 to 3 positional
    // arguments but 4 were given". When every param is required, only the one count is shown.
    std::string t = display_name(spec);
    if (spec.required == spec.params.size()) {
        t += " takes " + std::to_string(spec.params.size());
    } else {
        t += " takes from " + std::to_string(spec.required) + " to " +
             std::to_string(spec.params.size());
    }
    t += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
         " given";
    set_type_error(t);
    return false;
}

// The key's str() goes into the text as a Python string, not through UTF-8,
// so a name holding a lone surrogate reads as the interpreter shows it.
bool unexpected_keyword(const Binding& spec, PyObject* key) {
    // If str() of the key fails, the placeholder stands in. Only a failure to build that
    // placeholder or the message returns false with Python's own exception left set.
    Object shown = Object::steal(PyObject_Str(key));
    if (!shown) {
        PyErr_Clear();
        shown = Object::steal(PyUnicode_FromString("<str() failed>"));
        if (!shown) return false;
    }
    Object text = Object::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'",
                                                     display_name(spec).c_str(), shown.get()));
    if (!text) return false;
    PyErr_SetObject(PyExc_TypeError, text.get());
    return false;
}

// Places one keyword argument; false with a TypeError set on failure.
bool place_keyword(const Binding& spec, PyObject* key, PyObject* value, PyObject** slots) {
    // A key that is not a str, or one that cannot be encoded as UTF-8, is reported as unexpected
    // rather than matched.
    if (!PyUnicode_Check(key)) return unexpected_keyword(spec, key);
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (k == nullptr) {
        PyErr_Clear();
        return unexpected_keyword(spec, key);
    }
    std::string_view kv(k, static_cast<std::size_t>(n));
    // i is the slot of the parameter p as the loop walks params in order; slots is indexed like
    // spec.params.
    std::size_t i = 0;
    for (const Param& p : spec.params) {
        if (kv == p.name) {
            // A filled slot means a duplicate, from a positional argument or an earlier keyword.
            // With one positional argument, naming the first parameter again as a keyword fails
            // here.
            if (slots[i] != nullptr) {
                set_type_error(display_name(spec) + " got multiple values for argument '" + p.name + "'");
                return false;
            }
            slots[i] = value;
            return true;
        }
        ++i;
    }
    return unexpected_keyword(spec, key);
}

bool check_missing(const Binding& spec, Py_ssize_t nargs, PyObject* const* slots) {
    // With at least `required` positionals, every required slot is already filled. Otherwise only
    // the first `required` params are scanned; the rest are optional.
    if (static_cast<std::size_t>(nargs) >= spec.required) return true;
    std::vector<const char*> missing;
    std::size_t i = 0;
    for (const Param& p : spec.params) {
        if (i >= spec.required) break;
        if (slots[i] == nullptr) missing.push_back(p.name);
        ++i;
    }
    // The list can be empty when keywords filled every gap the positionals left.
    if (missing.empty()) return true;
    std::string t = display_name(spec) + " missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
    // Joins the names as "'a' and 'b'" for two, and as "'a', 'b', and 'c'" for three or more.
    for (std::size_t j = 0; j < missing.size(); ++j) {
        if (j > 0) {
            if (missing.size() == 2)
                t += " and ";
            else if (j + 1 == missing.size())
                t += ", and ";
            else
                t += ", ";
        }
        t += '\'';
        t += missing[j];
        t += '\'';
    }
    set_type_error(t);
    return false;
}

// Maps I/O error kinds to the matching OSError subclasses; any other kind becomes plain OSError.
PyObject* exception_class_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return PyExc_FileNotFoundError;
        case ErrorKind::PermissionDenied: return PyExc_PermissionError;
        case ErrorKind::AlreadyExists: return PyExc_FileExistsError;
        case ErrorKind::BrokenPipe: return PyExc_BrokenPipeError;
        case ErrorKind::IsADirectory: return PyExc_IsADirectoryError;
        case ErrorKind::NotADirectory: return PyExc_NotADirectoryError;
        default: return PyExc_OSError;
    }
}

// The capacity for one item more than `held`, of a sequence whose length
// claims `hint`. The claim is the caller's and may be a lie: it is believed
// only up to twice the items that have arrived, so a sequence that claims a
// terabyte and yields one item costs a few bytes, while a true claim still
// ends the growth at the exact length.
std::size_t grown_capacity(std::size_t held, std::size_t hint) {
    // Traced: held 0 with hint 1000000 gives 64, as the claim is not below doubled. Held 64 with
    // hint 100 gives 100. Held 64 with hint 10^12 gives 128. Below 32 items the step is 64.
    const std::size_t doubled = held < 32 ? 64 : 2 * held;
    return hint > held && hint < doubled ? hint : doubled;
}

// Runs `each` on every item of a sequence value, as the byte-string and
// unsigned-sequence conversions share it.
template <class Each>
bool for_each_item(PyObject* value, const char* str_refusal, Each each) {
    // A str is itself a sequence of characters, so it is refused by name before the general
    // sequence test.
    if (PyUnicode_Check(value)) {
        set_type_error(std::string("'str' object cannot be converted to ") + str_refusal);
        return false;
    }
    if (!PySequence_Check(value)) {
        raise_cannot_convert(value, "Sequence");
        return false;
    }
    // The length is only a hint. If it cannot be read, its error is cleared and growth relies on
    // doubling alone.
    Py_ssize_t hint = PySequence_Size(value);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    Object it = Object::steal(PyObject_GetIter(value));
    if (!it) return false;
    std::size_t index = 0;
    for (;;) {
        Object item = Object::steal(PyIter_Next(it.get()));
        // PyIter_Next returns null both at the end and on error; only a set exception turns the
        // end into failure.
        if (!item) return !PyErr_Occurred();
        if (!each(item.get(), static_cast<std::size_t>(hint), index++)) return false;
    }
}

}  // namespace

// Keeps the I/O error's text and picks the exception class by its kind.
Failure Failure::from_io(const Error& e) { return Failure(exception_class_for(e.kind()), e.text()); }

// A Failure without a class stands for an exception Python has already set, so raising it only
// checks that one is pending. Otherwise the message is decoded with "replace", so invalid UTF-8
// becomes U+FFFD instead of failing.
void Failure::raise() && {
    if (cls_ == nullptr) {
        if (!PyErr_Occurred()) raise_internal_fault("an error was reported without an exception");
        return;
    }
    Object msg = Object::steal(
        PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
    if (!msg) return;  // MemoryError is set
    PyErr_SetObject(cls_, msg.get());
}

// Renders the failure as "QualName: message". A class-less failure takes the pending exception,
// which clears it from the thread; with none pending it throws InternalFault.
std::string Failure::text() && {
    if (cls_ != nullptr) return type_qualname(reinterpret_cast<PyTypeObject*>(cls_)) + ": " + message_;
    Object exc = Object::steal(PyErr_GetRaisedException());
    if (!exc) throw InternalFault("an error was reported without an exception");
    std::string t = type_qualname(Py_TYPE(exc.get())) + ": ";
    Object s = Object::steal(PyObject_Str(exc.get()));
    Py_ssize_t n = 0;
    const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (p == nullptr) {
        PyErr_Clear();
        return t + "<exception str() failed>";
    }
    return t + std::string(p, static_cast<std::size_t>(n));
}

// Created on first use and then kept in the static. A failed creation leaves it null, so the next
// call tries again.
PyObject* internal_fault_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "quorvane.InternalFault",
            "Raised when quorvane's native code hits an internal fault.\n\n"
            "Like SystemExit, it derives from BaseException, so that it usually\n"
            "propagates all the way up and ends the interpreter.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

// Any exception already set is taken first and becomes the new one's __context__, so it still
// shows in the traceback. If the type or the instance cannot be made, Py_FatalError ends the
// process, as no exception can be raised.
void raise_internal_fault(const char* text) {
    PyObject* prev = PyErr_GetRaisedException();
    PyObject* type = internal_fault_type();
    if (type == nullptr) Py_FatalError("quorvane: cannot create the internal-fault exception type");
    const char* msg = text != nullptr && *text != '\0'
                          ? text
                          : "an internal fault occurred in quorvane's native code";
    PyObject* m = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(std::strlen(msg)), "replace");
    PyObject* exc = m != nullptr ? PyObject_CallOneArg(type, m) : nullptr;
    Py_XDECREF(m);
    if (exc == nullptr) Py_FatalError("quorvane: cannot raise the internal-fault exception");
    if (prev != nullptr) PyException_SetContext(exc, prev);  // steals prev
    PyErr_SetRaisedException(exc);
}

// Fills slots, one per entry of spec.params, with borrowed references: positionals first, then
// keyword values. In the vectorcall layout these follow the positionals in args, in kwnames order.
// On failure a TypeError is set and slots may be partly filled.
bool bind_fastcall(const Binding& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** slots) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Checked before any slot is written, so slots is never indexed past params.size().
    if (static_cast<std::size_t>(nargs) > spec.params.size()) return too_many_positional(spec, nargs);
    // Every slot is cleared first, because place_keyword and check_missing read null as not given.
    for (std::size_t i = 0; i < spec.params.size(); ++i) slots[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j)
            if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], slots))
                return false;
    }
    return check_missing(spec, nargs, slots);
}

// The same binding for the tuple-and-dict calling convention; kwargs is a dict or null.
bool bind_tuple(const Binding& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(nargs) > spec.params.size()) return too_many_positional(spec, nargs);
    for (std::size_t i = 0; i < spec.params.size(); ++i) slots[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(spec, key, value, slots)) return false;
    }
    return check_missing(spec, nargs, slots);
}

std::string type_qualname(PyTypeObject* type) {
    Object q = Object::steal(PyType_GetQualName(type));
    Py_ssize_t n = 0;
    const char* p = q ? PyUnicode_AsUTF8AndSize(q.get(), &n) : nullptr;
    if (p == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// Gives "'T' object cannot be converted to 'kind'", where T is the qualified name of the value's
// type.
void raise_cannot_convert(PyObject* value, const char* kind) {
    // Appended piece by piece: GCC 12 misreads "'" + std::string&& as an
    // overlapping copy once this is inlined (-Wrestrict).
    std::string text = "'";
    text += type_qualname(Py_TYPE(value));
    text += "' object cannot be converted to '";
    text += kind;
    text += '\'';
    set_type_error(text);
}

// Prefixes a pending TypeError with the argument name, as in "argument 'path': 'int' object cannot
// be converted to 'str'". The type test is exact, so subclasses and other exceptions are put back
// unchanged. The new exception keeps the old __cause__ but not its traceback or __context__.
void rewrap_argument_error(const char* name) {
    if (!PyErr_Occurred()) return;
    PyObject* exc = PyErr_GetRaisedException();
    if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(exc);
        return;
    }
    std::string text = std::string("argument '") + name + "': " + str_of(exc);
    PyObject* cause = PyException_GetCause(exc);  // new reference or NULL
    Py_DECREF(exc);
    Object msg = Object::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyObject* fresh = msg ? PyObject_CallOneArg(PyExc_TypeError, msg.get()) : nullptr;
    if (fresh == nullptr) {
        Py_XDECREF(cause);
        return;  // the failure to build it is set instead
    }
    if (cause != nullptr) PyException_SetCause(fresh, cause);  // steals cause
    PyErr_SetRaisedException(fresh);
}

// Copies the UTF-8 form. A str holding a lone surrogate fails in PyUnicode_AsUTF8AndSize and
// leaves its encoding error set.
bool to_text(PyObject* value, std::string& out) {
    if (!PyUnicode_Check(value)) {
        raise_cannot_convert(value, "str");
        return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(value, &n);
    if (p == nullptr) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

bool to_bytes(PyObject* value, Bytes& out) {
    // Exact bytes and bytearray give the same result item by item; copy them
    // at once.
    if (PyBytes_CheckExact(value)) {
        out = Bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
        return true;
    }
    if (PyByteArray_CheckExact(value)) {
        out = Bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value)),
            static_cast<std::size_t>(PyByteArray_GET_SIZE(value))));
        return true;
    }
    // Other sequences go item by item. Each item must convert to an integer from 0 to 255;
    // anything outside that range raises OverflowError.
    Bytes result;
    bool ok = for_each_item(value, "a sequence of bytes",
                            [&](PyObject* item, std::size_t hint, std::size_t index) {
        long v = PyLong_AsLong(item);
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < 0 || v > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        // Capacity grows only when full, in the steps grown_capacity gives. A failed try_reserve
        // becomes MemoryError.
        if (index == result.capacity() && !result.try_reserve(grown_capacity(index, hint))) {
            PyErr_NoMemory();
            return false;
        }
        std::uint8_t b = static_cast<std::uint8_t>(v);
        result.append(std::span<const std::uint8_t>(&b, 1));
        return true;
    });
    if (!ok) return false;
    // Trims the slack that a generous hint or a doubling step left behind.
    result.shrink_to_fit();
    out = std::move(result);
    return true;
}

// Accepts a sequence of ints or of objects with __index__. PyLong_AsUnsignedLongLong raises
// OverflowError for negatives and for values above 2^64-1.
bool to_u64_vector(PyObject* value, std::vector<std::uint64_t>& out) {
    std::vector<std::uint64_t> result;
    bool ok = for_each_item(value, "a sequence of integers",
                            [&](PyObject* item, std::size_t hint, std::size_t index) {
        // std::bad_alloc from reserve is caught here and turned into MemoryError, so no C++
        // exception leaves the lambda into the Python call.
        if (index == result.capacity()) {
            try {
                result.reserve(grown_capacity(index, hint));
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return false;
            }
        }
        // An int is used as it is, borrowed. Other objects go through __index__, so a float raises
        // TypeError while an index-like object is accepted.
        Object num = PyLong_Check(item) ? Object::borrow(item) : Object::steal(PyNumber_Index(item));
        if (!num) return false;
        unsigned long long v = PyLong_AsUnsignedLongLong(num.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        result.push_back(v);
        return true;
    });
    if (!ok) return false;
    result.shrink_to_fit();
    out = std::move(result);
    return true;
}

// Accepts only Python's bool and numpy's bool scalar type. numpy's type is recognised by
// __module__ "numpy" and a name of "bool_" or "bool". Ints and other truthy objects are refused
// with the cannot-convert TypeError.
bool to_bool(PyObject* value, bool& out) {
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(value);
    Object module = Object::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) PyErr_Clear();
    Object name = Object::steal(PyType_GetName(type));
    if (!name) PyErr_Clear();
    bool is_numpy_bool = module && name && PyUnicode_Check(module.get()) &&
                         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
    if (!is_numpy_bool) {
        raise_cannot_convert(value, "bool");
        return false;
    }
    // The numpy type's own nb_bool slot gives the answer; a negative result means it raised.
    if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
        set_type_error("object of type '" + str_of(reinterpret_cast<PyObject*>(type)) +
                       "' does not define a '__bool__' conversion");
        return false;
    }
    int r = type->tp_as_number->nb_bool(value);
    if (r < 0) return false;
    out = r != 0;
    return true;
}

// Strict UTF-8 decoding: invalid input gives a null Object with UnicodeDecodeError set.
Object new_str(std::string_view s) {
    return Object::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

Object new_bytes(std::span<const std::uint8_t> b) {
    return Object::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                   static_cast<Py_ssize_t>(b.size())));
}

// On a failed int, returning the null Object drops the list, whose unfilled slots are still null.
Object new_u64_list(std::span<const std::uint64_t> v) {
    Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(v[i]);
        if (item == nullptr) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Sets module.name to obj and appends name to the module's __all__, creating an empty list there
// on first use. An __all__ that is not a list is refused. Failures return false with an exception
// set.
bool add_to_module(PyObject* module, const char* name, PyObject* obj) {
    Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Object::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        raise_cannot_convert(all.get(), "list");
        return false;
    }
    Object n = new_str(name);
    if (!n) return false;
    // A failed append throws InternalFault instead of returning false.
    if (PyList_Append(all.get(), n.get()) < 0) throw InternalFault("appending to __all__ failed");
    return PyObject_SetAttr(module, n.get(), obj) == 0;
}

// During module init, a null type is returned with its exception still set for the init function
// to report. At other times the exception is printed and InternalFault is thrown.
PyTypeObject* make_type(PyType_Spec& spec, const char* class_name, bool during_init) {
    PyObject* t = PyType_FromSpec(&spec);
    if (t != nullptr || during_init) return reinterpret_cast<PyTypeObject*>(t);
    PyErr_Print();
    throw InternalFault(std::string("failed to create type object for ") + class_name);
}

// Builds the docstring form from which the interpreter takes __text_signature__: "name($self, a,
// b=shown)", then a "--" line and a blank line, then the doc. A param without shown appears bare.
std::string doc_with_signature(const char* name, bool with_self, std::span<const Param> params,
                               const char* doc) {
    std::string d = name;
    d += '(';
    const char* sep = "";
    if (with_self) {
        d += "$self";
        sep = ", ";
    }
    for (const Param& p : params) {
        d += sep;
        d += p.name;
        if (p.shown != nullptr) {
            d += '=';
            d += p.shown;
        }
        sep = ", ";
    }
    d += ")\n--\n\n";
    d += doc;
    return d;
}

}  // namespace quorvane::py
