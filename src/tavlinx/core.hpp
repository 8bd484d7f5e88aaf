// What the parts of tavlinx._core share: the stream type as tavlin made it,
// and the argument check every entry point starts with.
#pragma once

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

// The parts' function tables.
extern PyMethodDef seeking_functions[];  // seeking.cpp

}  // namespace tavlin::companion
