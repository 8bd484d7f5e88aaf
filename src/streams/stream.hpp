// The stream object and what the other stream files share.
#pragma once

#include "arithmetic/generator.hpp"
#include "arithmetic/lookahead.hpp"
#include "py/python.hpp"
#include "streams/layout.hpp"

namespace tavlin::streams {

extern PyTypeObject TavlinType;
extern InternalMethods internal_methods;

// The package seed: where the next new stream starts. Process-wide.
extern arith::Vector next_seed;

// Replaces the stream's name (a str or None), releasing the old one last.
void set_name(TavlinObject* s, PyObject* name);

// Fills the internal method table and readies the class, with the table's
// capsule in its dictionary. Safe to call again after a failed import.
bool ready_type();
// Drops, unreleased, what readying gave the class: the runtime that made it
// has ended. The next ready_type() readies the class from scratch.
void forget_type();
// Forgets the kept print, releasing it when its runtime still runs, so that
// the next report looks it up again.
void reset_print_function(bool release);

// The type's allocation: zeroed fields, name None.
PyObject* tavlin_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Method bodies defined in the other stream files.
PyObject* SetSeed(PyObject* self, PyObject* seed);
PyObject* SetPackageSeed(PyObject* module, PyObject* seed);
PyObject* GetState(PyObject* self, PyObject* seed);
PyObject* WriteState(PyObject* self, PyObject* unused);
PyObject* WriteStateFull(PyObject* self, PyObject* unused);

#if TAVLIN_PY37
PyObject* reduce(PyObject* self, PyObject* unused);
PyObject* setstate(PyObject* self, PyObject* state);
PyObject* unpickle(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Moves the two methods to their protocol names, as long as nothing in the
// class's bases already answers the protocol.
bool install_pickling();
#endif

extern PyMethodDef set_package_seed_def;
#if TAVLIN_PY37
extern PyMethodDef unpickle_def;
#endif

}  // namespace tavlin::streams
