// What the parts of tavlinx._core share: tavlin's table, through which
// every draw goes, the module's state, and the argument check every entry
// point starts with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "streams/contract.hpp"
#include "tavlinx/jumps.hpp"

namespace tavlin::tavlinx {

// tavlin's private table, checked at every import of _core (version, size,
// capabilities and stream layout). It lies in tavlin's static storage, the
// same for every interpreter and runtime of the process (tavlin's library
// is never unloaded), and so does the stream type it names.
extern const streams::Contract* contract;

// tavlin's one copy of each draw, through the table. next_double reads
// the source's stream alone.
inline double next_value(streams::TavlinObject* s) noexcept {
    streams::WordSource source{s, arith::empty_pool()};
    return contract->next_double(&source);
}
inline std::uint32_t next_word32(streams::WordSource& source) noexcept { return contract->next_uint32(&source); }
inline void settle(streams::TavlinObject* s) noexcept { contract->settle(s); }
// Called once per chunk, or on odd states only: out of line (core.cpp), so
// that the arrays' loops keep the table's address out of their registers.
void fill_values(streams::TavlinObject* s, double* out, std::size_t n) noexcept;
PyObject* rand_int_from_scaled(std::int32_t i, double scaled);
PyObject* rand_int_from_object(std::int32_t i, double n, PyObject* r);

// What one _core module keeps: the objects of its interpreter and runtime,
// made by its exec and released with it.
struct State {
    Orders orders;  // for exponents beyond 64 bits (jumps.hpp)
};

// The state of a _core module (the `module` every body gets).
inline State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// `obj` as a stream (tavlin.Tavlin or a subclass), or null with TypeError
// "expected a tavlin.Tavlin stream, got <type name>". This and to_count are
// defined with the other conversions, in convert.cpp.
streams::TavlinObject* stream_arg(PyObject* obj);

// RandU01 as Python code finds it on `obj` (a new reference, or null with
// the lookup's exception), and in `own` whether it is the class's own
// method bound to `obj`, whose draws need no call.
PyObject* find_rand_u01(PyObject* obj, bool& own);

// A count of values: an integer (anything with __index__) from 0 to what
// an array of `item_size`-byte items can hold. TypeError for a non-integer,
// ValueError for a negative count, MemoryError beyond the address space.
bool to_count(PyObject* obj, std::size_t item_size, Py_ssize_t& out);

// --- entry points -------------------------------------------------------------
//
// Every function of _core takes positional arguments only, all required,
// through the one adapter below: METH_FASTCALL from 3.7 on, a tuple before.
// A body gets its module and exactly its count of arguments, held for the
// whole call (by the caller's argument array from 3.7 on, by the adapter
// before), so it takes no reference of its own to them.

using Body = PyObject* (*)(PyObject* module, PyObject* const* args);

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
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    return check_count(F, nargs) ? F.body(module, args) : nullptr;
}
constexpr int entry_style = METH_FASTCALL;
#else
template <const Function& F>
PyObject* entry(PyObject* module, PyObject* args) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!check_count(F, nargs)) return nullptr;
    // Items of a tuple: held here, once, for the body.
    py::Ref held[max_arguments];
    PyObject* items[max_arguments] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        held[i] = py::Ref::borrow(PyTuple_GET_ITEM(args, i));
        items[i] = held[i].get();
    }
    return F.body(module, items);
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

// The word source of a bound tavlinx.BitGenerator (bitgen.cpp) or of a
// RandomBase instance (random.cpp), or null when `obj` is neither (no
// exception set, except by a failing lookup of a bit generator's capsule).
// A bit generator's source lives while `keep` (its capsule) does.
streams::WordSource* bit_generator_source(PyObject* obj, py::Ref& keep);
streams::WordSource* random_source(PyObject* obj);

}  // namespace tavlin::tavlinx
