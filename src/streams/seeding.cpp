// Seed validation against the seed object itself, and the two seeding
// operations.
#include "arithmetic/seed_check.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "streams/module_state.hpp"
#include "streams/stream.hpp"
#include "streams/strings.hpp"

namespace tavlin::streams {

using py::Ref;

namespace {

// An exact float, or an exact int within 64 bits: read and compared
// directly, with no user code and the results Python's operators give.
struct PlainNumber {
    bool is_int;
    long long int_value;
    double value;  // the entry as the float conversion gives it

    bool read(PyObject* e) {
        if (PyFloat_CheckExact(e)) {
            is_int = false;
            value = PyFloat_AS_DOUBLE(e);
            return true;
        }
        if (!PyLong_CheckExact(e)) return false;
        int overflow;
        int_value = PyLong_AsLongLongAndOverflow(e, &overflow);
        if (overflow) return false;  // compared and converted by the generic path
        is_int = true;
        // Rounded to nearest as the interpreter's own int-to-float does.
        value = static_cast<double>(int_value);
        return true;
    }

    // NaN compares false; the bounds are whole numbers.
    int at_least(double bound) const { return is_int ? int_value >= static_cast<long long>(bound) : value >= bound; }
    int is_zero() const { return is_int ? int_value == 0 : value == 0.0; }
};

// Plain entries are compared directly; every other entry goes through its
// own comparison, which may run user code (and may even change the seed
// object between reads: each rule reads its entry anew).
struct ObjectProbe {
    PyObject* seed;

    int at_least(int k, double bound) const {
        Ref entry = Ref::steal(py::get_item(seed, k));
        if (!entry) return -1;
        PlainNumber plain;
        if (plain.read(entry.get())) return plain.at_least(bound);
        PyObject* bound_obj = bound == arith::_m1 ? strings.m1 : strings.m2;
        Ref result = Ref::steal(PyObject_RichCompare(entry.get(), bound_obj, Py_GE));
        return result ? py::truth(result.get()) : -1;
    }

    int is_zero(int k) const {
        Ref entry = Ref::steal(py::get_item(seed, k));
        if (!entry) return -1;
        PlainNumber plain;
        if (plain.read(entry.get())) return plain.is_zero();
        Ref result = Ref::steal(PyObject_RichCompare(entry.get(), strings.zero, Py_EQ));
        return result ? py::truth(result.get()) : -1;
    }
};

// pinned: the seed check's messages and their class, the bound RuntimeError.
// Raises the check's verdict; true when the seed is valid.
bool report_verdict(const arith::SeedCheck& result) {
    switch (result.verdict) {
        case arith::SeedVerdict::valid:
            return true;
        case arith::SeedVerdict::not_below_m1:
            py::raise_format(bound.RuntimeError, "Seed[%d] >= m1, is not set", result.index);
            break;
        case arith::SeedVerdict::not_below_m2:
            py::raise_format(bound.RuntimeError, "Seed[%d] >= m2, is not set", result.index);
            break;
        case arith::SeedVerdict::first_half_zero:
            py::raise(bound.RuntimeError, "First seeds = 0");
            break;
        case arith::SeedVerdict::last_half_zero:
            py::raise(bound.RuntimeError, "Last seeds = 0");
            break;
        case arith::SeedVerdict::unreadable:
            break;
    }
    add_traceback("tavlin._CheckSeed");
    return false;
}

// _CheckSeed: true when the seed may be stored; otherwise the exception is
// pending with this check's traceback entry.
bool check_seed(PyObject* seed) {
    ObjectProbe probe{seed};
    return report_verdict(arith::check_seed(probe));
}

// An exact list or tuple whose first six entries are plain numbers. No
// user code can run while they are read, so one pass over them gives
// exactly what the rule-by-rule reads of the generic path give.
struct PlainSeed {
    PlainNumber entry[6];

    bool read(PyObject* seed) {
        PyObject* const* items;
        if (PyList_CheckExact(seed) && PyList_GET_SIZE(seed) >= 6) {
            items = &PyList_GET_ITEM(seed, 0);
        } else if (PyTuple_CheckExact(seed) && PyTuple_GET_SIZE(seed) >= 6) {
            items = &PyTuple_GET_ITEM(seed, 0);
        } else {
            return false;
        }
        for (int k = 0; k < 6; ++k) {
            if (!entry[k].read(items[k])) return false;
        }
        return true;
    }

    int at_least(int k, double bound) const { return entry[k].at_least(bound); }
    int is_zero(int k) const { return entry[k].is_zero(); }
};

// A checked seed, converted whole before anything is stored: an entry that
// passes the check can still fail its conversion (-10**400).
bool read_seed(PyObject* seed, arith::Vector& out) {
    PlainSeed plain;
    if (plain.read(seed)) {
        if (!report_verdict(arith::check_seed(plain))) return false;
        for (int k = 0; k < 6; ++k) out[k] = plain.entry[k].value;
        return true;
    }
    if (!check_seed(seed)) return false;
    arith::Vector tmp;
    for (int k = 0; k < 6; ++k) {
        if (!py::get_double_item(seed, k, tmp[k])) return false;
    }
    arith::copy(out, tmp);
    return true;
}

}  // namespace

PyObject* SetSeed(PyObject* self, PyObject* seed) {
    arith::Vector v;
    if (!read_seed(seed, v)) return fail("tavlin.Tavlin.SetSeed");
    arith::set_seed(as_stream(self)->st, v);
    Py_RETURN_NONE;
}

PyObject* SetPackageSeed(PyObject*, PyObject* seed) {
    if (!read_seed(seed, next_seed)) return fail("tavlin.SetPackageSeed");
    Py_RETURN_NONE;
}

// pinned: the text signature, with an empty body so that __doc__ is None.
PyMethodDef set_package_seed_def = {"SetPackageSeed", as_method(SetPackageSeed), METH_O,
                                    "SetPackageSeed(seed, /)\n--\n\n"};

}  // namespace tavlin::streams
