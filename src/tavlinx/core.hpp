// What the parts of tavlinx._core share: the stream type as tavlin made it,
// and the argument check every entry point starts with.
#pragma once

#include <cstddef>

#include "boundary/python.hpp"
#include "streams/stream.hpp"

namespace tavlin::companion {

// tavlin.Tavlin, taken from the imported tavlin module at import of _core
// and kept for the life of the process. The layout is shared through
// streams/stream.hpp; the type object itself is tavlin's, never a copy.
extern PyTypeObject* stream_type;

// `obj` as a stream (tavlin.Tavlin or a subclass), or null with TypeError
// "expected a tavlin.Tavlin stream, got <type name>".
streams::TavlinObject* stream_arg(PyObject* obj);

// RandU01 as Python code finds it on `obj` (a new reference, or null with
// the lookup's exception), and in `own` whether it is the class's own
// method bound to `obj`, whose draws need no call.
PyObject* find_rand_u01(PyObject* obj, bool& own);

// A count of values: an integer (anything with __index__) from 0 to what
// an array of `item_size`-byte items can hold. TypeError for a non-integer,
// ValueError for a negative count, MemoryError beyond the address space.
bool to_count(PyObject* obj, std::size_t item_size, Py_ssize_t& out);

// The parts' function tables (core.cpp adds them to the module).
extern PyMethodDef kernel_functions[];  // kernels.cpp
extern PyMethodDef array_functions[];
extern PyMethodDef bitgen_functions[];
extern PyMethodDef random_functions[];
extern PyMethodDef seeking_functions[];  // seeking.cpp

// Adds RandomBase, the C base of tavlinx.Random, once the tables are in
// (random.cpp).
bool add_random_base(PyObject* module);

}  // namespace tavlin::companion
