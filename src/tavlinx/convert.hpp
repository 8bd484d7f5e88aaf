// The companion's conversions of its arguments, all defined in convert.cpp
// (with stream_arg and to_count, declared in core.hpp): each sets the exact
// exception and text itself and returns false (or a null Ref) on failure.
#pragma once

#include "arithmetic/generator.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace tavlin::tavlinx {

// An int from anything with __index__ (which may run user code), as an
// exact int: a subclass's own arithmetic must not run later. TypeError
// "<what> must be an int, got <type>" for anything else.
py::Ref int_arg(PyObject* obj, const char* what);

// The sign of an exact int: -1, 0 or 1.
int sign(PyObject* exact_int);

// A seed from tavlinx's Python side: a tuple of six exact ints, each below
// its modulus, neither half all zero.
bool seed_arg(PyObject* obj, double out[6]);

// A state vector as get_state gives it: a tuple of six floats. ValueError
// for another shape, TypeError for another entry.
bool vector_of(PyObject* obj, arith::Vector& out);

// A replication number: an exact int, 0 or more; `name` is the caller's.
bool replication_arg(PyObject* obj, const char* name, long long& r);

// False, with ValueError naming the vector and the fix, unless each vector
// is a state the generator reaches from a valid seed (arith::check_state:
// integers below the moduli, neither half all zero, -0.0 counting as 0).
// From zeros, NaN, infinities or huge entries every draw gives the same
// value for ever, so rejection loops (numpy's integers and gamma, random's
// normalvariate) would never end, and numpy's cannot even be interrupted.
// `who` names the consumer refusing a stream's vectors, or is null for a
// state being set.
bool drawable_vectors(const arith::Vector& cg, const arith::Vector& bg, const arith::Vector& ig, const char* who);

}  // namespace tavlin::tavlinx
