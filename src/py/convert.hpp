// Conversions between Python objects and the machine values the streams use.
// Each sets the exact exception and text itself and returns false (or null)
// on failure; callers add their traceback entry.
#pragma once

#include <cstdint>

#include "py/python.hpp"
#include "py/ref.hpp"

namespace tavlin::py {

// An int (or int subclass) in the signed 32-bit range, or an object with
// __int__ whose result is one.
bool to_int32(PyObject* obj, std::int32_t& out);
// The same without the 32-bit range test: the interpreter's own conversion
// to its 64-bit integer decides (32-bit on Windows).
bool to_int64(PyObject* obj, std::int64_t& out);
bool to_double(PyObject* obj, double& out);
// 1 true, 0 false, -1 failure.
int truth(PyObject* obj);

// Accepts an object whose type is exactly `type`, or None; otherwise
// TypeError "Expected <expected>, got <type>".
bool check_exact_or_none(PyObject* obj, PyTypeObject* type, const char* expected);

// Entry k of a seed-like object (new reference): lists and tuples directly,
// others through their sequence item operation, else subscription obj[k].
PyObject* get_item(PyObject* obj, Py_ssize_t k);
// Entry k converted to a double.
bool get_double_item(PyObject* obj, Py_ssize_t k, double& out);
// obj[k] = value, with the same dispatch as get_item.
bool set_item(PyObject* obj, Py_ssize_t k, PyObject* value);

// The classes the length-checked conversion matches a failed length query
// against and raises: a module passes the built-ins it bound at import.
struct VectorErrors {
    PyObject* TypeError;
    PyObject* OverflowError;
    PyObject* IndexError;
};

// Exactly n doubles (n <= 6) from a sequence or iterable into `dest`, which
// is written only when all n have converted.
bool to_vector(PyObject* obj, double* dest, Py_ssize_t n, const VectorErrors& classes);

// Positional-or-keyword parameters of one operation.
struct Signature {
    const char* name;           // as messages show it: "RandInt"
    PyObject* const* keywords;  // interned parameter names, in order
    Py_ssize_t count;           // number of parameters
    Py_ssize_t required;        // the first `required` have no default
};

// Fills values[0..count) from an argument tuple and keyword dictionary
// (either may be absent); values must hold the defaults on entry. Each value
// is held by a reference of its own from the moment it is found: the
// keyword dictionary can be the caller's own, and converting one argument
// may run user code that empties it.
bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* values);
#if TAVLIN_PY37
// The same for the vectorcall convention (keyword names in a tuple; before
// 3.9 the values can still be borrowed from the caller's dictionary).
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* values);
#endif

}  // namespace tavlin::py
