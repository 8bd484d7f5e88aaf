// What tavlinx.Random needs beyond RandU01: bits from whole steps, the
// stream's fields as one value, and a restart at any substream.
#include <cstdint>
#include <cstring>

#include "arithmetic/words.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/convert.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::tavlinx {

using py::Ref;

namespace {

// getrandbits(stream, k): k bits, as random.Random lays them out: 32-bit
// words (arithmetic/words.hpp) from the least significant up, the last
// word's top bits kept.
PyObject* getrandbits_body(PyObject* const* args) {
    PyObject* stream = args[0];
    PyObject* k_arg = args[1];
    streams::TavlinObject* s = stream_arg(stream);
    if (!s) return nullptr;
    Ref index = Ref::steal(PyNumber_Index(k_arg));
    if (!index) return nullptr;
    const Py_ssize_t k = PyLong_AsSsize_t(index.get());
    if (k == -1 && PyErr_Occurred()) return nullptr;
    if (k < 0) {
        py::raise(PyExc_ValueError, "number of bits must be non-negative");
        return nullptr;
    }
    if (k == 0) return PyLong_FromLong(0);
    if (k <= 32) return PyLong_FromUnsignedLong(arith::step_word32(s->st) >> (32 - k));
    if (k <= 64) {
        const std::uint64_t low = arith::step_word32(s->st);
        const std::uint64_t high = arith::step_word32(s->st) >> (64 - k);
        return PyLong_FromUnsignedLongLong(high << 32 | low);
    }
    const std::size_t words = static_cast<std::size_t>((k - 1) / 32 + 1);
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(words * 4)));
    if (!bytes) return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t r = arith::step_word32(s->st);
        if (w + 1 == words) r >>= (32 * words - static_cast<std::size_t>(k));
        for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<unsigned char>(r >> (8 * b));
    }
    return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os", bytes.get(),
                               "little");
}

PyObject* vector_tuple(const arith::Vector& v) {
    Ref t = Ref::steal(PyTuple_New(6));
    if (!t) return nullptr;
    for (Py_ssize_t k = 0; k < 6; ++k) {
        PyObject* x = PyFloat_FromDouble(v[k]);
        if (!x) return nullptr;
        PyTuple_SET_ITEM(t.get(), k, x);
    }
    return t.release();
}

// get_state(stream): (Cg, Bg, Ig, Anti, IncPrec), the vectors as tuples of
// six floats.
PyObject* get_state_body(PyObject* const* args) {
    streams::TavlinObject* s = stream_arg(args[0]);
    if (!s) return nullptr;
    Ref cg = Ref::steal(vector_tuple(s->st.Cg));
    Ref bg = Ref::steal(cg ? vector_tuple(s->st.Bg) : nullptr);
    Ref ig = Ref::steal(bg ? vector_tuple(s->st.Ig) : nullptr);
    if (!ig) return nullptr;
    return Py_BuildValue("(OOOii)", cg.get(), bg.get(), ig.get(), s->st.Anti, s->st.IncPrec);
}

// set_state(stream, state): the fields from what get_state gave; all
// checked before anything is stored.
PyObject* set_state_body(PyObject* const* args) {
    streams::TavlinObject* s = stream_arg(args[0]);
    if (!s) return nullptr;
    PyObject* t = args[1];
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 5) {
        py::raise(PyExc_ValueError, "a stream state is a tuple of three vectors and two switches");
        return nullptr;
    }
    arith::Vector cg, bg, ig;
    std::int32_t anti, incprec;
    if (!vector_of(PyTuple_GET_ITEM(t, 0), cg) || !vector_of(PyTuple_GET_ITEM(t, 1), bg) ||
        !vector_of(PyTuple_GET_ITEM(t, 2), ig)) {
        return nullptr;
    }
    for (Py_ssize_t k = 3; k < 5; ++k) {
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(t, k))) {
            py::raise(PyExc_TypeError, "state switches must be ints");
            return nullptr;
        }
    }
    // Exact ints: the conversion runs no user code.
    if (!py::to_int32(PyTuple_GET_ITEM(t, 3), anti) || !py::to_int32(PyTuple_GET_ITEM(t, 4), incprec)) {
        return nullptr;
    }
    arith::place(s->st, ig, bg, cg);
    s->st.Anti = anti;
    s->st.IncPrec = incprec;
    Py_RETURN_NONE;
}

constexpr Function getrandbits{"getrandbits", 2, getrandbits_body};
constexpr Function get_state{"get_state", 1, get_state_body};
constexpr Function set_state{"set_state", 2, set_state_body};

}  // namespace

PyMethodDef random_functions[] = {
    method<getrandbits>(),
    method<get_state>(),
    method<set_state>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
