// The classes TensorDiff and TensorDelta, the records resolve_diff returns.
#include "module_parts.hpp"

#include <datetime.h>

#include <climits>
#include <cstdint>
#include <new>

namespace quorvane::py {

namespace {

// The borrow value while a setter stores, kept apart from any reader count; read_borrowed and
// delta_record_from_python refuse to read an object whose flag holds it.
constexpr std::uintptr_t kWriting = UINTPTR_MAX;

// A read while a setter writes. The wording stays as it is, though it names
// the flag rather than the attribute: callers match this text.
constexpr const char* kMutablyBorrowed = "Already mutably borrowed";

// An object's record and its borrow flag: 0 when free, a count of readers
// while getters run, all bits set while a setter writes.
template <class Record>
struct RecordObject {
    // The header comes first, so the PyObject* that tp_alloc returns can be reinterpreted as a
    // RecordObject by as_record.
    PyObject_HEAD
    Record record;
    // Set to 0 by new_record_object once the record is built; read_borrowed raises it by one per
    // nested reader and write_borrowed sets it to kWriting only while the flag is 0.
    std::uintptr_t borrow;
};

using DiffObject = RecordObject<TensorDiff>;
using DeltaObject = RecordObject<TensorDelta>;

// Valid only for an object whose type was built with this Record's spec: the getters and setters
// get self of their own type, and delta_record_from_python checks the type before casting.
template <class Record>
RecordObject<Record>* as_record(PyObject* self) {
    return reinterpret_cast<RecordObject<Record>*>(self);
}

// Runs a getter's body under a shared borrow of the object.
template <class Record, class F>
PyObject* read_borrowed(PyObject* self, F build) {
    // A C++ exception thrown by build becomes the internal fault, and the getter returns nullptr.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* obj = as_record<Record>(self);
        // Only a running setter blocks a read; readers may nest, so a getter whose build runs
        // Python code that reads another attribute of the same object still succeeds.
        if (obj->borrow == kWriting) {
            PyErr_SetString(PyExc_RuntimeError, kMutablyBorrowed);
            return nullptr;
        }
        // The Release guard below restores the count on every exit, including an exception out of
        // build, so the object is not left counted as read.
        ++obj->borrow;
        struct Release {
            RecordObject<Record>* o;
            ~Release() { --o->borrow; }
        } release{obj};
        // A null Object from build, such as a failed allocation, reaches finish, which raises the
        // exception already set.
        return finish(build(static_cast<const Record&>(obj->record)));
    });
}

// Runs a setter: converts the value first (TypeErrors named after the
// attribute), then replaces the field under the exclusive borrow.
template <class Record, class T, class Convert, class Store>
int write_borrowed(PyObject* self, PyObject* value, const char* attr, Convert convert, Store store) {
    // A C++ exception becomes the internal fault, and -1 goes back to the interpreter.
    return guarded<int>(-1, [&]() -> int {
        // A null value is how the interpreter asks to delete the attribute, as in `del
        // obj.timestamp`.
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        // Held while converting runs Python code that may drop the
        // caller's reference.
        const Object held = Object::borrow(value);
        T converted{};
        // Conversion runs before the flag is checked, so Python code it runs may read this
        // object's attributes; a TypeError reads as "argument 'timestamp': ...".
        if (!convert_argument(attr, value, converted, convert)) return -1;
        auto* obj = as_record<Record>(self);
        // Any nonzero flag refuses the write: getters running lower on the stack, or another
        // store.
        if (obj->borrow != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return -1;
        }
        // The flag is held only across the store itself, which runs the assignment the setter's
        // lambda gives.
        obj->borrow = kWriting;
        store(obj->record, std::move(converted));
        obj->borrow = 0;
        return 0;
    });
}

// tp_free only releases the memory, so the C++ record is destroyed by hand first; the type is read
// before freeing, and its reference, held by each instance of a heap type, is dropped last.
template <class Record>
void record_dealloc(PyObject* self) {
    auto* obj = as_record<Record>(self);
    obj->record.~Record();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// tp_alloc gives raw memory, so the record is built in place with placement new; an allocation
// failure returns an empty Object with the exception set.
template <class Record>
Object new_record_object(PyTypeObject* type, Record record) {
    Object o = Object::steal(type->tp_alloc(type, 0));
    if (!o) return {};
    auto* obj = as_record<Record>(o.get());
    new (&obj->record) Record(std::move(record));
    obj->borrow = 0;
    return o;
}

// The tp_new slot always raises, so Python code cannot build a TensorDiff; instances come only
// from new_record_object.
PyObject* no_constructor_diff(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for TensorDiff");
    return nullptr;
}

PyObject* no_constructor_delta(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for TensorDelta");
    return nullptr;
}

// ---- timestamps ----

PyObject* epoch() {
    // Made on the first successful call and kept for the life of the process; if creation fails it
    // stays null and the next call tries again.
    static PyObject* value = nullptr;
    if (value == nullptr) {
        // The datetime C API is loaded on first use; a failed import leaves the exception set.
        if (PyDateTimeAPI == nullptr) {
            PyDateTime_IMPORT;
            if (PyDateTimeAPI == nullptr) return nullptr;
        }
        // A UTC-aware datetime, so converted timestamps come out aware, and only aware datetimes
        // can be subtracted from it.
        value = PyDateTimeAPI->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC,
                                                        PyDateTimeAPI->DateTimeType);
    }
    return value;
}

// Example: 1.5 s before the epoch gives since = -1.5 s, s = -2 s and us = 500000; days = 0 and
// secs = -2, corrected to days = -1 and secs = 86398, so the delta is -1.5 s.
Object timestamp_to_python(Timestamp t) {
    using namespace std::chrono;
    PyObject* e = epoch();
    if (e == nullptr) return {};
    // Floored, so the fraction is never negative whatever the clock's unit.
    const auto since = t.time_since_epoch();
    const auto s = floor<seconds>(since);
    const std::int64_t us = duration_cast<microseconds>(since - s).count();
    // Integer division truncates toward zero, so a negative count needs the correction below to
    // keep secs in [0, 86400).
    std::int64_t days = s.count() / 86400;
    std::int64_t secs = s.count() % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    Object delta = Object::steal(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(secs),
                                                 static_cast<int>(us)));
    if (!delta) return {};
    // Null with the exception set if the sum falls outside datetime's range.
    return Object::steal(PyNumber_Add(e, delta.get()));
}

// Subtracting the aware epoch from a naive datetime raises TypeError; a non-datetime operand may
// produce another class of value, which the check below refuses.
bool timestamp_from_python(PyObject* value, Timestamp& out) {
    PyObject* e = epoch();
    if (e == nullptr) return false;
    Object diff = Object::steal(PyNumber_Subtract(value, e));
    if (!diff) return false;
    if (!PyDelta_Check(diff.get())) {
        raise_cannot_convert(diff.get(), "timedelta");
        return false;
    }
    // A timedelta is normalised with seconds in [0, 86400) and microseconds in [0, 10^6), so days
    // alone carries the sign.
    const std::int64_t days = PyDateTime_DELTA_GET_DAYS(diff.get());
    const std::int64_t secs = PyDateTime_DELTA_GET_SECONDS(diff.get());
    const std::int64_t us = PyDateTime_DELTA_GET_MICROSECONDS(diff.get());
    // Example: 1969-12-31 23:59:59 UTC gives -1 day and 86399 s, which is refused here.
    if (days < 0) {
        PyErr_SetString(PyExc_ValueError, "cannot convert a negative time span into a duration");
        return false;
    }
    // A timedelta's days stay below 10^9, so the seconds cannot overflow;
    // only the clock's own scale can be too small.
    std::optional<Timestamp> t = wall_time_from(days * 86400 + secs, us);
    if (!t) {
        PyErr_SetString(PyExc_OverflowError,
                        "time cannot be converted: it is beyond the range of the system clock");
        return false;
    }
    out = *t;
    return true;
}

// ---- maps ----

// Reads a dict's entries in order. The dict must not change while it is
// read; nothing here runs Python code, so a change means a broken invariant.
template <class Each>
bool read_dict(PyObject* value, Each each) {
    // PyDict_Check also accepts dict subclasses.
    if (!PyDict_Check(value)) {
        raise_cannot_convert(value, "dict");
        return false;
    }
    // The size is taken once, so each step can compare against it.
    Py_ssize_t size = PyDict_GET_SIZE(value);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
        Object k = Object::borrow(key), v = Object::borrow(item);
        if (!each(k.get(), v.get())) return false;
        // The guard of the calling getter or setter turns this into the internal fault.
        if (PyDict_GET_SIZE(value) != size) throw InternalFault("dictionary changed size during iteration");
    }
    return true;
}

// Entries are built in a local map and handed to out only on success, so a failed key or value
// leaves out untouched.
bool metadata_from_python(PyObject* value, std::unordered_map<std::string, std::string>& out) {
    std::unordered_map<std::string, std::string> result;
    bool ok = read_dict(value, [&](PyObject* k, PyObject* v) {
        std::string key, val;
        if (!to_text(k, key) || !to_text(v, val)) return false;
        result.insert_or_assign(std::move(key), std::move(val));
        return true;
    });
    if (ok) out = std::move(result);
    return ok;
}

bool delta_record_from_python(PyObject* value, TensorDelta& out) {
    // The type is immutable and cannot be subclassed, so this accepts only TensorDelta objects.
    if (!PyObject_TypeCheck(value, tensor_delta_type())) {
        raise_cannot_convert(value, "TensorDelta");
        return false;
    }
    auto* obj = as_record<TensorDelta>(value);
    // Reading is refused only while a setter writes; getters running on the same delta do not
    // block the copy.
    if (obj->borrow == kWriting) {
        PyErr_SetString(PyExc_RuntimeError, kMutablyBorrowed);
        return false;
    }
    // A copy, so the TensorDiff that receives it stays independent of this Python TensorDelta.
    out = obj->record;
    return true;
}

// Same pattern as metadata_from_python: out changes only when every key and delta converted.
bool changes_from_python(PyObject* value, TensorChanges& out) {
    TensorChanges result;
    bool ok = read_dict(value, [&](PyObject* k, PyObject* v) {
        std::string key;
        TensorDelta delta;
        if (!to_text(k, key) || !delta_record_from_python(v, delta)) return false;
        result.insert_or_assign(std::move(key), std::move(delta));
        return true;
    });
    if (ok) out = std::move(result);
    return ok;
}

// On any failure the partly filled dict is dropped and an empty Object returned with the exception
// set.
Object str_map_to_python(const std::unordered_map<std::string, std::string>& m) {
    Object d = Object::steal(PyDict_New());
    if (!d) return {};
    for (const auto& [k, v] : m) {
        Object key = new_str(k), value;
        if (!key || !(value = new_str(v)) || PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return {};
    }
    return d;
}

Object changes_to_python(const TensorChanges& changes) {
    // Copy first: building objects may run a collection, and the copy keeps
    // the Python values independent of the record.
    TensorChanges copy = changes;
    // Called with during_init false, so a failure to create the type throws InternalFault, which
    // the getter's guard raises.
    PyTypeObject* delta_type = tensor_delta_type();
    Object d = Object::steal(PyDict_New());
    if (!d) return {};
    for (auto& [k, v] : copy) {
        // Each copied delta is moved into its own new TensorDelta object, one per key.
        Object key = new_str(k), delta;
        if (!key || !(delta = new_record_object(delta_type, std::move(v))) ||
            PyDict_SetItem(d.get(), key.get(), delta.get()) < 0)
            return {};
    }
    return d;
}

// ---- TensorDiff attributes ----

PyObject* diff_get_timestamp(PyObject* self, void*) {
    return read_borrowed<TensorDiff>(self, [](const TensorDiff& r) { return timestamp_to_python(r.timestamp); });
}
int diff_set_timestamp(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDiff, Timestamp>(self, value, "timestamp", timestamp_from_python,
        [](TensorDiff& r, Timestamp v) { r.timestamp = v; });
}
PyObject* diff_get_changes(PyObject* self, void*) {
    // Builds a new dict on every read, so mutating the returned dict leaves the record unchanged;
    // only assigning through the setter replaces it.
    return read_borrowed<TensorDiff>(self, [](const TensorDiff& r) { return changes_to_python(r.changes); });
}
int diff_set_changes(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDiff, TensorChanges>(
        self, value, "changes", changes_from_python,
        [](TensorDiff& r, auto v) { r.changes = std::move(v); });
}
PyObject* diff_get_origin_hash(PyObject* self, void*) {
    return read_borrowed<TensorDiff>(self, [](const TensorDiff& r) { return new_str(r.origin_hash); });
}
int diff_set_origin_hash(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDiff, std::string>(self, value, "origin_hash", to_text,
        [](TensorDiff& r, std::string v) { r.origin_hash = std::move(v); });
}
PyObject* diff_get_dest_hash(PyObject* self, void*) {
    return read_borrowed<TensorDiff>(self, [](const TensorDiff& r) { return new_str(r.dest_hash); });
}
int diff_set_dest_hash(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDiff, std::string>(self, value, "dest_hash", to_text,
        [](TensorDiff& r, std::string v) { r.dest_hash = std::move(v); });
}
PyObject* diff_get_metadata(PyObject* self, void*) {
    return read_borrowed<TensorDiff>(self, [](const TensorDiff& r) { return str_map_to_python(r.metadata); });
}
int diff_set_metadata(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDiff, std::unordered_map<std::string, std::string>>(
        self, value, "metadata", metadata_from_python,
        [](TensorDiff& r, auto v) { r.metadata = std::move(v); });
}

// Each attribute has a getter and a setter; deleting any of them is refused by write_borrowed.
PyGetSetDef diff_getset[] = {
    {"timestamp", diff_get_timestamp, diff_set_timestamp, nullptr, nullptr},
    {"changes", diff_get_changes, diff_set_changes, nullptr, nullptr},
    {"origin_hash", diff_get_origin_hash, diff_set_origin_hash, nullptr, nullptr},
    {"dest_hash", diff_get_dest_hash, diff_set_dest_hash, nullptr, nullptr},
    {"metadata", diff_get_metadata, diff_set_metadata, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only construction, deallocation and the attributes are given; the other slots come from the type
// machinery.
PyType_Slot diff_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_diff)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<TensorDiff>)},
    {Py_tp_getset, diff_getset},
    {0, nullptr},
};

// The classes live in "builtins", not "quorvane", on purpose: their repr,
// __module__ and the name pickle reports read that way, and callers rely on
// it.
PyType_Spec diff_spec = {"builtins.TensorDiff", sizeof(DiffObject), 0, kClassFlags, diff_slots};

// ---- TensorDelta attributes ----

PyObject* delta_get_shape(PyObject* self, void*) {
    return read_borrowed<TensorDelta>(self, [](const TensorDelta& r) { return new_u64_list(r.shape); });
}
int delta_set_shape(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDelta, std::vector<std::uint64_t>>(self, value, "shape", to_u64_vector,
        [](TensorDelta& r, auto v) { r.shape = std::move(v); });
}
PyObject* delta_get_data(PyObject* self, void*) {
    return read_borrowed<TensorDelta>(self, [](const TensorDelta& r) { return new_bytes(r.data); });
}
int delta_set_data(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDelta, Bytes>(self, value, "data", to_bytes,
        [](TensorDelta& r, Bytes v) { r.data = std::move(v); });
}
PyObject* delta_get_compressed(PyObject* self, void*) {
    // Object::borrow adds the reference that the returned True or False needs.
    return read_borrowed<TensorDelta>(self, [](const TensorDelta& r) { return Object::borrow(r.compressed ? Py_True : Py_False); });
}
int delta_set_compressed(PyObject* self, PyObject* value, void*) {
    return write_borrowed<TensorDelta, bool>(self, value, "compressed", to_bool,
        [](TensorDelta& r, bool v) { r.compressed = v; });
}

PyGetSetDef delta_getset[] = {
    {"shape", delta_get_shape, delta_set_shape, nullptr, nullptr},
    {"data", delta_get_data, delta_set_data, nullptr, nullptr},
    {"compressed", delta_get_compressed, delta_set_compressed, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Same layout as diff_slots, with the TensorDelta record.
PyType_Slot delta_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_delta)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<TensorDelta>)},
    {Py_tp_getset, delta_getset},
    {0, nullptr},
};

// In "builtins" like TensorDiff, on purpose.
PyType_Spec delta_spec = {"builtins.TensorDelta", sizeof(DeltaObject), 0, kClassFlags, delta_slots};

}  // namespace

// Made on the first call and cached; if creation fails during initialisation, the pointer stays
// null and a later call tries again.
PyTypeObject* tensor_diff_type(bool during_init) {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = make_type(diff_spec, "TensorDiff", during_init);
    return type;
}

PyTypeObject* tensor_delta_type() {
    static PyTypeObject* type = nullptr;
    // A creation failure here throws InternalFault, for the guard of the calling entry point to
    // raise.
    if (type == nullptr) type = make_type(delta_spec, "TensorDelta", false);
    return type;
}

// The record is moved into a new object; allocation failure gives an empty Object with the
// exception set.
Object new_tensor_diff(TensorDiff record) {
    return new_record_object(tensor_diff_type(), std::move(record));
}

}  // namespace quorvane::py
