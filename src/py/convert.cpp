/*
 * Turns Python objects into C numbers and fixed-size vectors, reads and writes single items, and
 * sorts call arguments into parameter slots. The integer converters share one path through the
 * interpreter's C long, while vectors and single items go through the double converter. Both
 * calling conventions feed one parser, which sees keywords through a small adapter for a
 * dictionary or a tuple of names. A failed conversion or parse is reported by the return value,
 * with the Python exception left pending for the caller to pass on. Many steps may run user code,
 * so borrowed objects are held and sizes read again around them.
 */
#include "py/convert.hpp"

#include <climits>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tavlin::py {

// --- numbers ---------------------------------------------------------------

// pinned: the conversions' messages and which objects each accepts.
// The result of an object's __int__, which must be an int; a strict
// subclass of int passes (with a deprecation warning from 3.7 on).
static PyObject* int_from_dunder(PyObject* obj) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // The slot is read directly, with no fallback: a float such as 2.7 passes and gives 2, while
    // an object that defines only __index__ is refused here.
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref result = Ref::steal(nb->nb_int(obj));  // may run user code
    // A null result, with the exception __int__ raised, leaves by the same exit as an exact int.
    if (!result || PyLong_CheckExact(result.get())) return result.release();
    if (!PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
#if TAVLIN_PY37
    // Nonzero means the warning filters turned the warning into an exception; the int already
    // obtained is then dropped and the conversion fails.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  "
                         "The ability to return an instance of a strict subclass of int "
                         "is deprecated, and may be removed in a future version of Python.",
                         Py_TYPE(result.get())->tp_name)) {
        return nullptr;
    }
#endif
    return result.release();
}

// The interpreter's conversion to its C long: 64 bits on Linux and macOS,
// 32 bits on Windows, with its own OverflowError beyond that.
static bool long_value(PyObject* obj, long& out) {
#if PY_VERSION_HEX >= 0x030C0000
    // An int of one digit, as most arguments are: what PyLong_AsLong would
    // give, without the call.
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        // One digit holds at most 30 bits, so the cast loses nothing even where long has 32 bits.
        out = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
        return true;
    }
#endif
    // Keeps the int made by __int__ alive until its value is read, since obj is then only a
    // borrowed pointer to it.
    Ref owned;
    if (!PyLong_Check(obj)) {
        owned = Ref::steal(int_from_dunder(obj));
        if (!owned) return false;
        obj = owned.get();
    }
    out = PyLong_AsLong(obj);
    // -1 is both a legitimate value and the error mark, so only the pending exception tells them
    // apart. No exception may be pending on entry, or a genuine -1 would count as a failure.
    return !(out == -1 && PyErr_Occurred());
}

bool to_int32(PyObject* obj, std::int32_t& out) {
    long value;
    if (!long_value(obj, value)) return false;
#if LONG_MAX > INT32_MAX
    // Needed only where long is wider: 2147483648 fits a 64-bit long but not the result. With a
    // 32-bit long the interpreter has already raised its own OverflowError.
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
#endif
    out = static_cast<std::int32_t>(value);
    return true;
}

bool to_int64(PyObject* obj, std::int64_t& out) {
    long value;
    if (!long_value(obj, value)) return false;
    // The accepted range is that of long, not of out: the assignment only widens or copies.
    out = value;
    return true;
}

bool to_double(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);  // may run user code (__float__, __index__)
    return !(out == -1.0 && PyErr_Occurred());
}

// Gives 1, 0 or, when the object's own truth test raises, -1; callers must test for the negative
// value before using the result as a condition.
int truth(PyObject* obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

bool check_exact_or_none(PyObject* obj, PyTypeObject* type, const char* expected) {
    // The type is compared by identity, so an instance of a subclass is refused. None passes, and
    // the caller has to handle it afterwards.
    if (obj == Py_None || Py_TYPE(obj) == type) return true;
    raise_expected(expected, obj);
    return false;
}

// --- items -----------------------------------------------------------------

PyObject* get_item(PyObject* obj, Py_ssize_t k) {
    // Returns a new reference. k must not be negative, because the direct reads compare it with
    // the size only.
    if (PyList_CheckExact(obj)) {
        if (k < PyList_GET_SIZE(obj)) return Ref::borrow(PyList_GET_ITEM(obj, k)).release();
    } else if (PyTuple_CheckExact(obj)) {
        if (k < PyTuple_GET_SIZE(obj)) return Ref::borrow(PyTuple_GET_ITEM(obj, k)).release();
    }
    // Also the out-of-range list or tuple, for the interpreter's own error.
    PySequenceMethods* sq = Py_TYPE(obj)->tp_as_sequence;
    // Types with a sequence slot get the plain index; others, such as a dict, are asked with an
    // int object as the key.
    if (sq && sq->sq_item) return PySequence_GetItem(obj, k);
    Ref key = Ref::steal(PyLong_FromSsize_t(k));
    return key ? PyObject_GetItem(obj, key.get()) : nullptr;
}

bool get_double_item(PyObject* obj, Py_ssize_t k, double& out) {
    Ref item = Ref::steal(get_item(obj, k));
    return item && to_double(item.get(), out);
}

bool set_item(PyObject* obj, Py_ssize_t k, PyObject* value) {
    if (PyList_CheckExact(obj) && k < PyList_GET_SIZE(obj)) {
        PyObject* old = PyList_GET_ITEM(obj, k);
        // PyList_SET_ITEM takes over a reference and does not release the one it overwrites, so
        // both counts are adjusted by hand.
        Py_INCREF(value);
        PyList_SET_ITEM(obj, k, value);
        Py_DECREF(old);  // last: releasing it may run user code
        return true;
    }
    PySequenceMethods* sq = Py_TYPE(obj)->tp_as_sequence;
    if (sq && sq->sq_ass_item) return PySequence_SetItem(obj, k, value) == 0;
    Ref key = Ref::steal(PyLong_FromSsize_t(k));
    return key && PyObject_SetItem(obj, key.get(), value) == 0;
}

static bool not_enough(const VectorErrors& classes, Py_ssize_t n, Py_ssize_t got) {
    raise_format(classes.IndexError, "not enough values found during array assignment, expected %zd, got %zd", n, got);
    return false;
}

static bool too_many(const VectorErrors& classes, Py_ssize_t n) {
    raise_format(classes.IndexError, "too many values found during array assignment, expected %zd", n);
    return false;
}

static bool fill_vector(PyObject* obj, double* tmp, Py_ssize_t n, const VectorErrors& classes) {
    Py_ssize_t length = PyObject_Length(obj);
    if (length < 0) {
        // Objects without a length (iterators) are counted as they go.
        if (!PyErr_ExceptionMatches(classes.TypeError) && !PyErr_ExceptionMatches(classes.OverflowError)) {
            return false;
        }
        PyErr_Clear();
        // Passes both length tests and leaves the counting to the loop: with n = 6, an iterator
        // that yields 4 entries ends in "expected 6, got 4".
        length = n;
    }
    // A wrong length is refused before any entry is converted.
    if (length < n) return not_enough(classes, n, length);
    if (length > n) return too_many(classes, n);

    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Sizes are read again each time: converting an entry may run user
        // code that changes the list.
        for (Py_ssize_t i = 0;; ++i) {
            const Py_ssize_t size = PyList_CheckExact(obj) ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
            if (i >= size) {
                if (i < n) return not_enough(classes, n, i);
                return true;
            }
            // Must precede the write to tmp[i], which has room for n entries only. If n is 3 and
            // converting the last entry appends a fourth, i reaches 3 with size 4 and the call
            // stops here.
            if (i == n) return too_many(classes, n);
            // Held during the conversion, which may remove the entry from the list and drop its
            // last other reference.
            Ref item = Ref::borrow(PyList_CheckExact(obj) ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
            if (!to_double(item.get(), tmp[i])) return false;
        }
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return false;
    Py_ssize_t i = 0;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(iter.get()));
        // PyIter_Next returns null both at the end and on failure; only a pending exception marks
        // the failure.
        if (!item) {
            if (PyErr_Occurred()) return false;
            break;
        }
        if (i == n) return too_many(classes, n);
        if (!to_double(item.get(), tmp[i])) return false;
        ++i;
    }
    if (i < n) return not_enough(classes, n, i);
    return true;
}

bool to_vector(PyObject* obj, double* dest, Py_ssize_t n, const VectorErrors& classes) {
    // n may be at most 6, the room in this buffer.
    double tmp[6];
    if (n > 6 || !fill_vector(obj, tmp, n, classes)) return false;
    // Copied only once every entry has converted, so a failure at entry 4 of 6 leaves dest wholly
    // unchanged.
    for (Py_ssize_t i = 0; i < n; ++i) dest[i] = tmp[i];
    return true;
}

// --- argument parsing ------------------------------------------------------

// pinned: the count and keyword messages, and the order in which parse() finds their causes.
static void count_error(const Signature& sig, Py_ssize_t given, bool too_many_given) {
    // With count 3 and required 1, five arguments give "at most 3 positional arguments (5 given)"
    // and none gives "at least 1 positional argument (0 given)".
    const bool exact = sig.count == sig.required;
    const char* wording = exact ? "exactly" : (too_many_given ? "at most" : "at least");
    const Py_ssize_t number = (exact || too_many_given) ? sig.count : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, wording,
                 number, number == 1 ? "" : "s", given);
}

static bool same_text(PyObject* key, PyObject* name) {
    return key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0);
}

// A keyword dictionary.
struct DictKeywords {
    PyObject* dict;
    Py_ssize_t size() const { return PyDict_Size(dict); }
    PyObject* find(PyObject* name, bool& error) const {
        // The value is borrowed. A null without an exception means the name is absent, which is
        // why error is reported separately.
        PyObject* value = PyDict_GetItemWithError(dict, name);
        error = !value && PyErr_Occurred();
        return value;
    }
    template <class Visit>
    bool each_key(Visit visit) const {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // The dictionary must not change during this walk, so visit may compare and report but
        // must not modify it.
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!visit(key)) return false;
        }
        return true;
    }
};

#if TAVLIN_PY37
// The keyword names of a vectorcall, with their values after the positionals.
struct TupleKeywords {
    PyObject* names;
    PyObject* const* values;
    Py_ssize_t size() const { return PyTuple_GET_SIZE(names); }
    PyObject* find(PyObject* name, bool& error) const {
        error = false;
        const Py_ssize_t n = size();
        // Pointer comparison over all the names comes first; text is compared only when no name is
        // the identical object.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(names, i) == name) return values[i];
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (same_text(PyTuple_GET_ITEM(names, i), name)) return values[i];
        }
        return nullptr;
    }
    template <class Visit>
    bool each_key(Visit visit) const {
        const Py_ssize_t n = size();
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!visit(PyTuple_GET_ITEM(names, i))) return false;
        }
        return true;
    }
};
#endif

// values needs room for sig.count entries. A slot whose optional parameter is not given keeps what
// it held, so callers can tell an omitted argument by passing empty slots. After a failure some
// slots may already be filled.
template <class Keywords>
static bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords* kw, Ref* values) {
    if (nargs > sig.count) {
        count_error(sig, nargs, true);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Ref::borrow(args[i]);
    if (!kw) {
        if (nargs < sig.required) {
            count_error(sig, nargs, false);
            return false;
        }
        return true;
    }
    // Counts the keywords that filled a slot; comparing it with the total later shows whether any
    // is left over without walking the keys.
    Py_ssize_t taken = 0;
    for (Py_ssize_t i = nargs; i < sig.count; ++i) {
        bool error;
        // Held at once: the next lookup may run a key's __eq__.
        PyObject* value = kw->find(sig.keywords[i], error);
        if (error) return false;
        // When a required one is missing, the count reported is its index, so arguments found by
        // keyword are included: one positional, the second by name and the third missing reads "2
        // given".
        if (value) {
            values[i] = Ref::borrow(value);
            ++taken;
        } else if (i < sig.required) {
            // Reported before any surplus keyword is looked at.
            count_error(sig, i, false);
            return false;
        }
    }
    if (taken == kw->size()) return true;
    // Some entry was not taken: the first that is not a later parameter decides.
    return kw->each_key([&](PyObject* key) {
        for (Py_ssize_t i = nargs; i < sig.count; ++i) {
            if (same_text(key, sig.keywords[i])) return true;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        // A name that matches a filled positional slot is a duplicate: f(1, a=2), with a as the
        // first parameter, takes no keyword in the lookup loop and ends here.
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (same_text(key, sig.keywords[i])) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return false;
    });
}

bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* values) {
    PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    // The adapter type is spelled out because a bare nullptr gives the template nothing to deduce
    // it from.
    if (!kwargs) return parse<DictKeywords>(sig, items, nargs, nullptr, values);
    const DictKeywords kw{kwargs};
    return parse(sig, items, nargs, &kw, values);
}

#if TAVLIN_PY37
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* values) {
    // An empty tuple of names counts as no keywords and takes the shorter path.
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
        return parse<TupleKeywords>(sig, args, nargs, nullptr, values);
    }
    // The keyword values follow the positionals in the same array: with nargs 2 and one name, its
    // value is args[2].
    const TupleKeywords kw{kwnames, args + nargs};
    return parse(sig, args, nargs, &kw, values);
}
#endif

}  // namespace tavlin::py
