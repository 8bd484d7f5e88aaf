// What the parts of tavlinx._core share: the stream type as tavlin made it,
// and the argument check every entry point starts with.
#pragma once

#include <cstddef>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "streams/contract.hpp"
#include "streams/stream.hpp"

namespace tavlin::tavlinx {

// tavlin's private table, checked at import of _core (version, size and
// stream layout) and kept for the life of the process.
extern const streams::Contract* contract;
// tavlin.Tavlin, as the table names it: the type object is tavlin's, never
// a copy; its objects' layout is streams/stream.hpp's, which the table
// confirmed.
extern PyTypeObject* stream_type;

// `obj` as a stream (tavlin.Tavlin or a subclass), or null with TypeError
// "expected a tavlin.Tavlin stream, got <type name>". This and to_count are
// defined with the other conversions, in convert.cpp.
streams::TavlinObject* stream_arg(PyObject* obj);

// RandU01 as Python code finds it on `obj` (a new reference, or null with
// the lookup's exception), and in `own` whether it is the class's own
// method bound to `obj`, whose draws need no call.
PyObject* find_rand_u01(PyObject* obj, bool& own);

// The C function behind tavlin.Tavlin.RandU01, found at import: a draw of
// a stream whose RandU01 is the class's own.
extern PyCFunction own_rand_u01;

// A count of values: an integer (anything with __index__) from 0 to what
// an array of `item_size`-byte items can hold. TypeError for a non-integer,
// ValueError for a negative count, MemoryError beyond the address space.
bool to_count(PyObject* obj, std::size_t item_size, Py_ssize_t& out);

// --- entry points -------------------------------------------------------------
//
// Every function of _core takes positional arguments only, all required,
// through the one adapter below: METH_FASTCALL from 3.7 on, a tuple before.
// A body gets exactly its count of arguments, held for the whole call (by
// the caller's argument array from 3.7 on, by the adapter before), so it
// takes no reference of its own to them.

using Body = PyObject* (*)(PyObject* const* args);

struct Function {
    const char* name;
    Py_ssize_t count;  // of positional arguments
    Body body;
};

constexpr Py_ssize_t max_arguments = 6;

// TypeError "<name> expected <count> argument(s), got <nargs>" unless they
// agree, as the interpreter words it for its own functions.
bool check_count(const Function& f, Py_ssize_t nargs);

#if TAVLIN_PY37
template <const Function& F>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return check_count(F, nargs) ? F.body(args) : nullptr;
}
constexpr int entry_style = METH_FASTCALL;
#else
template <const Function& F>
PyObject* entry(PyObject*, PyObject* args) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!check_count(F, nargs)) return nullptr;
    // Items of a tuple: held here, once, for the body.
    py::Ref held[max_arguments];
    PyObject* items[max_arguments] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        held[i] = py::Ref::borrow(PyTuple_GET_ITEM(args, i));
        items[i] = held[i].get();
    }
    return F.body(items);
}
constexpr int entry_style = METH_VARARGS;
#endif

// The method table entry of F.
template <const Function& F>
PyMethodDef method() {
    static_assert(F.count <= max_arguments, "the adapter holds at most max_arguments");
    return {F.name, as_method(entry<F>), entry_style, nullptr};
}

// The parts' function tables (core.cpp adds them to the module).
extern PyMethodDef kernel_functions[];  // kernels.cpp
extern PyMethodDef array_functions[];
extern PyMethodDef bitgen_functions[];
extern PyMethodDef random_functions[];
extern PyMethodDef seeking_functions[];    // seeking.cpp
extern PyMethodDef replicate_functions[];  // replicate.cpp

// Adds RandomBase, the C base of tavlinx.Random, once the tables are in
// (random.cpp).
bool add_random_base(PyObject* module);

}  // namespace tavlin::tavlinx
