// The one way this project includes the interpreter's headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

// Before 3.9 PyMODINIT_FUNC does not mark the entry point visible, and the
// project builds with hidden visibility.
#if defined(__GNUC__) && !defined(_WIN32)
#define TAVLIN_ENTRY extern "C" __attribute__((visibility("default"))) PyObject*
#else
#define TAVLIN_ENTRY PyMODINIT_FUNC
#endif

#define TAVLIN_PY37 (PY_VERSION_HEX >= 0x03070000)

// Method table entries take every calling convention through one pointer
// type; the detour through a plain function pointer keeps the cast from
// tripping -Wcast-function-type.
template <class F>
inline PyCFunction as_method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
