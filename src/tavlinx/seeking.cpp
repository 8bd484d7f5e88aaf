// Seeking in exact matrix powers: advance, substream and stream_seed.
#include <cstdint>

#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/convert.hpp"
#include "tavlinx/core.hpp"
#include "tavlinx/jumps.hpp"

namespace tavlin::tavlinx {

using py::Ref;

namespace {

// --- advance and substream -----------------------------------------------------

PyObject* advance_body(PyObject* module, PyObject* const* args) {
    // Only Cg moves: place gets st.Ig and st.Bg back unchanged, so a later reset still returns to
    // the same starts. n has no sign check here, unlike k in substream.
    PyObject* stream_obj = args[0];
    PyObject* n_obj = args[1];
    if (!stream_arg(stream_obj)) return nullptr;
    Ref n = int_arg(n_obj, "n");
    Exponent e;
    if (!n || !reduce(state_of(module).orders, n.get(), e)) return nullptr;
    // Read only now: the conversion above may have run user code that
    // moved the stream.
    settle(streams::as_stream(stream_obj));
    arith::StreamState& st = streams::as_stream(stream_obj)->st;
    if (!is_residue_state(st.Cg)) {
        refuse_state("advance", "the current state of the stream");
        return nullptr;
    }
    build_tables();
    double moved[6];
    apply(steps, e, st.Cg, moved);
    arith::place(st, st.Ig, st.Bg, moved);
    Py_RETURN_NONE;
}

PyObject* substream_body(PyObject* module, PyObject* const* args) {
    // Counts from Ig, not from the substream the stream stands in: k = 3 followed by k = 1 ends at
    // substream 1, not 4.
    PyObject* stream_obj = args[0];
    PyObject* k_obj = args[1];
    if (!stream_arg(stream_obj)) return nullptr;
    Ref k = int_arg(k_obj, "k");
    if (!k) return nullptr;
    // The sign has to be read from the Python integer, since e holds unsigned words.
    if (sign(k.get()) < 0) {
        py::raise(PyExc_ValueError, "k must be 0 or more: substreams are counted from the stream's start");
        return nullptr;
    }
    Exponent e;
    if (!reduce(state_of(module).orders, k.get(), e)) return nullptr;
    // Ig is all that is read, and Bg and Cg are both replaced, so a current state that advance
    // would refuse does not matter here.
    arith::StreamState& st = streams::as_stream(stream_obj)->st;
    if (!is_residue_state(st.Ig)) {
        refuse_state("seek a substream", "the start of the stream");
        return nullptr;
    }
    build_tables();
    double to[6];
    apply(substreams, e, st.Ig, to);
    arith::place(st, st.Ig, to, to);
    Py_RETURN_NONE;
}

// --- stream_seed -------------------------------------------------------------

PyObject* stream_seed_body(PyObject* module, PyObject* const* args) {
    // The package seed is copied into a local array and not written back, so asking for a stream
    // seed does not move where the next stream starts.
    PyObject* k_obj = args[0];
    PyObject* seed_obj = args[1];
    Ref k = int_arg(k_obj, "k");
    Exponent e;
    if (!k || !reduce(state_of(module).orders, k.get(), e)) return nullptr;
    double seed[6];
    if (seed_obj == Py_None) {
        contract->read_package_seed(seed);
        if (!is_residue_state(seed)) {
            refuse_state("count stream starts", "the package seed");
            return nullptr;
        }
        // A jump in doubles from a seed such as (-2**-60, 0, 0, ...) can
        // leave a half of residues that are all zero: no seed either.
        for (int half = 0; half < 6; half += 3) {
            // Negative zero compares equal to 0.0 as well. half is 0 and then 3, so the message
            // names entries 0 to 2 or 3 to 5.
            if (seed[half] == 0.0 && seed[half + 1] == 0.0 && seed[half + 2] == 0.0) {
                py::raise_format(PyExc_ValueError,
                                 "cannot count stream starts: entries %d to %d of the package seed are all zero, "
                                 "and each half of a seed needs a nonzero entry",
                                 half, half + 2);
                return nullptr;
            }
        }
    } else if (!seed_arg(seed_obj, seed)) {
        return nullptr;
    }
    build_tables();
    apply(streams_apart, e, seed, seed);
    Ref result = Ref::steal(PyTuple_New(6));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < 6; ++i) {
        // Residues are whole and below 2^32, so the cast loses nothing. SET_ITEM takes over x; if
        // a later entry fails, result frees the tuple with those already in it.
        PyObject* x = PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(seed[i]));
        if (!x) return nullptr;
        PyTuple_SET_ITEM(result.get(), i, x);
    }
    return result.release();
}

// The bodies index args without a count of their own, so the number here has to match what they
// read.
constexpr Function advance{"advance", 2, advance_body};
constexpr Function substream{"substream", 2, substream_body};
constexpr Function stream_seed{"stream_seed", 2, stream_seed_body};

}  // namespace

PyMethodDef seeking_functions[] = {
    method<advance>(),
    method<substream>(),
    method<stream_seed>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
