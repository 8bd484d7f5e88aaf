/*
 * Turns the Python objects passed to the companion's functions into plain C values, and refuses
 * state vectors that no consumer may draw from. The converters stand alone: each tests the type
 * first, then the range, and leaves a Python exception set whenever it reports failure, so callers
 * just return. State vectors take two steps: one function only unpacks the floats, and a separate
 * check applies the generator's rules and composes the refusal from a private helper's text. The
 * stream check reads the shared contract pointer, so the module's import must have bound it
 * before.
 */
#include "tavlinx/convert.hpp"

#include <cstddef>
#include <cstdint>

#include "arithmetic/constants.hpp"
#include "arithmetic/seed_check.hpp"
#include "py/errors.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::tavlinx {

using py::Ref;

Ref int_arg(PyObject* obj, const char* what) {
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) {
        py::raise_format(PyExc_TypeError, "%s must be an int, got %.200s", what, Py_TYPE(obj)->tp_name);
        return Ref();
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    // A null index goes back as it is, with the exception from the failed __index__ still set.
    if (!index || PyLong_CheckExact(index.get())) return index;
    // An int subclass: its value as a plain int, by the int type's own
    // conversion (no method of the subclass is looked up).
    return Ref::steal(PyLong_Type.tp_as_number->nb_int(index.get()));
}

// Needs an exact int, so the conversion cannot fail and no error check follows. Beyond long long
// the overflow flag is itself the sign: 2**70 gives 1. Otherwise the two comparisons are
// subtracted: -5 gives 0 - 1 = -1.
int sign(PyObject* exact_int) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    if (overflow) return overflow;
    return (small > 0) - (small < 0);
}

// Entries are written to `out` as they pass, so after a failure it may be partly filled and must
// not be used.
bool seed_arg(PyObject* obj, double out[6]) {
    if (!PyTuple_CheckExact(obj) || PyTuple_GET_SIZE(obj) != 6) {
        py::raise(PyExc_TypeError, "seed must be a tuple of six ints");
        return false;
    }
    for (Py_ssize_t k = 0; k < 6; ++k) {
        PyObject* x = PyTuple_GET_ITEM(obj, k);
        if (!PyLong_CheckExact(x)) {
            py::raise(PyExc_TypeError, "seed must be a tuple of six ints");
            return false;
        }
        // Entries 0 to 2 are held to the first modulus, entries 3 to 5 to the second.
        const std::uint64_t m = k < 3 ? arith::m1_int : arith::m2_int;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
        // The v < 0 test must come before the cast, which would turn a negative value into a huge
        // unsigned one.
        if (overflow || v < 0 || static_cast<std::uint64_t>(v) >= m) {
            py::raise_format(PyExc_ValueError, "seed[%zd] = %R is not in [0, %llu)", k, x,
                             static_cast<unsigned long long>(m));
            return false;
        }
        out[k] = static_cast<double>(v);
    }
    // `half` takes the values 0 and 3, so (0, 0, 0, 1, 2, 3) is refused as seed[0:3] although its
    // other half is good.
    for (int half = 0; half < 6; half += 3) {
        if (out[half] == 0.0 && out[half + 1] == 0.0 && out[half + 2] == 0.0) {
            py::raise_format(PyExc_ValueError, "seed[%d:%d] is all zero: each half of a seed needs a nonzero entry",
                             half, half + 3);
            return false;
        }
    }
    return true;
}

bool replication_arg(PyObject* obj, const char* name, long long& r) {
    if (!PyLong_CheckExact(obj)) {
        py::raise_format(PyExc_TypeError, "%s() needs an int", name);
        return false;
    }
    r = PyLong_AsLongLong(obj);
    // -1 is both the error return and a possible value: an int too large for long long leaves here
    // with OverflowError, while a real -1 goes on to the range check below.
    if (r == -1 && PyErr_Occurred()) return false;
    if (r < 0) {
        py::raise_format(PyExc_ValueError, "%s() needs a replication number of 0 or more", name);
        return false;
    }
    return true;
}

// Subclasses of the stream type pass too. The result is the same object under another pointer type
// and adds no reference, so the caller must keep `obj` alive while using it.
streams::TavlinObject* stream_arg(PyObject* obj) {
    if (PyObject_TypeCheck(obj, contract->stream_type)) return streams::as_stream(obj);
    py::raise_format(PyExc_TypeError, "expected a tavlin.Tavlin stream, got %.200s", Py_TYPE(obj)->tp_name);
    return nullptr;
}

// `item_size` must not be zero, since the limit is found by dividing by it. `out` is written only
// on success.
bool to_count(PyObject* obj, std::size_t item_size, Py_ssize_t& out) {
    if (!PyIndex_Check(obj)) {
        py::raise_format(PyExc_TypeError, "n must be an integer, got %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // An int outside long long also returns -1 but sets no exception, only `overflow`, so it
    // passes this line and is sorted out by the two tests below.
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && n < 0)) {
        py::raise_format(PyExc_ValueError, "n must not be negative, got %S", index.get());
        return false;
    }
    // Dividing the limit avoids a product that could itself overflow. With 8-byte items and a
    // 64-bit Py_ssize_t the largest count accepted is 2**60 - 1; 2**60 gives MemoryError. The cast
    // of n is sound because negative values have already been refused.
    if (overflow > 0 || static_cast<unsigned long long>(n) > static_cast<std::size_t>(PY_SSIZE_T_MAX) / item_size) {
        py::raise_format(PyExc_MemoryError, "cannot allocate %S values of %zu bytes", index.get(), item_size);
        return false;
    }
    out = static_cast<Py_ssize_t>(n);
    return true;
}

// Checks shape and entry types only: NaN, infinities and out-of-range values pass, and
// drawable_vectors has to judge them. On failure `out` may be partly overwritten.
bool vector_of(PyObject* obj, arith::Vector& out) {
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 6) {
        py::raise(PyExc_ValueError, "state vectors must be tuples of six floats");
        return false;
    }
    for (Py_ssize_t k = 0; k < 6; ++k) {
        PyObject* x = PyTuple_GET_ITEM(obj, k);
        if (!PyFloat_Check(x)) {
            py::raise_format(PyExc_TypeError, "state vector entries must be floats, got %.200s", Py_TYPE(x)->tp_name);
            return false;
        }
        out[k] = PyFloat_AS_DOUBLE(x);
    }
    return true;
}

namespace {

constexpr const char* endless = "rejection loops (numpy's integers and gamma, random's normalvariate) would never end";

// What is wrong with a vector that fails the state rules, and why no
// consumer may draw from it: the middle of the refusal, as a new str (null
// with the error set).
PyObject* fault_of(const arith::Vector& x, const arith::SeedCheck& check) {
    // For these two verdicts `check.index` is the offending entry, and its half decides which
    // modulus the message quotes.
    if (check.verdict == arith::SeedVerdict::not_below_m1 || check.verdict == arith::SeedVerdict::not_below_m2) {
        const unsigned long long m = check.index < 3 ? arith::m1_int : arith::m2_int;
        // PyUnicode_FromFormat has no conversion for a C double, so the entry is boxed and printed
        // with %R.
        Ref value = Ref::steal(PyFloat_FromDouble(x[check.index]));
        if (!value) return nullptr;
        return PyUnicode_FromFormat(
            "has entry %d = %R, not an integer in [0, %llu): the generator never reaches such a state, and "
            "from some (NaN, infinite or huge entries, multiples of the moduli) every draw gives the same "
            "value, so %s",
            check.index, value.get(), m, endless);
    }
    // What remains is a zero half or a wholly zero vector, told apart here because the texts
    // differ. The comparison also takes -0.0 as zero. For a single half `check.index` is its first
    // entry: 3 is reported as entries 3 to 5.
    bool zero = true;
    for (int k = 0; k < 6; ++k) zero = zero && x[k] == 0.0;
    if (zero) return PyUnicode_FromFormat("is all zero: every draw would give the same value, and %s", endless);
    // A half all zero: the other half still varies, but no seed has one
    // (SetSeed refuses it), so no draw of the generator gives one either.
    return PyUnicode_FromFormat(
        "has entries %d to %d all zero: the generator never reaches such a state (SetSeed refuses such a "
        "seed), and its draws would come from the other half's recurrence alone",
        check.index, check.index + 2);
}

}  // namespace

// Stops at the first bad vector, so just one is named even if several are faulty.
bool drawable_vectors(const arith::Vector& cg, const arith::Vector& bg, const arith::Vector& ig, const char* who) {
    // Cg first: the others only become the current state by a Reset call.
    const arith::Vector* vectors[3] = {&cg, &bg, &ig};
    const char* names[3] = {"Cg (the current state)", "Bg (the substream start)", "Ig (the stream start)"};
    for (int v = 0; v < 3; ++v) {
        const arith::SeedCheck check = arith::check_state(*vectors[v]);
        if (check.verdict == arith::SeedVerdict::valid) continue;
        Ref fault = Ref::steal(fault_of(*vectors[v], check));
        // Building the text failed, and that exception stands in place of the ValueError.
        if (!fault) return false;
        if (who) {
            py::raise_format(PyExc_ValueError,
                             "%s cannot draw from a stream whose %s %U; seed the stream first (SetSeed) or make it "
                             "with tavlin.Tavlin()",
                             who, names[v], fault.get());
        } else {
            py::raise_format(PyExc_ValueError, "cannot set a state whose %s %U; set a state read from a seeded stream",
                             names[v], fault.get());
        }
        return false;
    }
    return true;
}

}  // namespace tavlin::tavlinx
