// numpy's bit-generator protocol on a stream: the function table that a
// numpy.random.BitGenerator's capsule points to, filled in here.
//
// numpy calls these functions without the interpreter lock, holding the
// bit generator's own lock. They touch nothing but the stream's plain
// state, so they need nothing of Python; the stream is kept alive by the
// capsule itself, whose lifetime numpy's Generator already follows.
#include <cstdint>

#include "arithmetic/words.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::tavlinx {

using py::Ref;

namespace {

// The layout of numpy's bitgen_t (numpy/random/bitgen.h), unchanged since
// the protocol appeared in numpy 1.17.
struct bitgen_t {
    void* state;
    std::uint64_t (*next_uint64)(void* st);
    std::uint32_t (*next_uint32)(void* st);
    double (*next_double)(void* st);
    std::uint64_t (*next_raw)(void* st);
};

arith::StreamState& state_of(void* st) noexcept { return *static_cast<arith::StreamState*>(st); }

double next_double(void* st) noexcept { return arith::rand_u01(state_of(st)); }
std::uint32_t next_uint32(void* st) noexcept { return arith::step_word(state_of(st)); }
std::uint64_t next_uint64(void* st) noexcept { return arith::step_word64(state_of(st)); }
std::uint64_t next_raw(void* st) noexcept { return arith::step_word(state_of(st)); }

constexpr const char* capsule_name = "BitGenerator";

void release_stream(PyObject* capsule) {
    // Called once, when numpy's capsule goes: no Generator can still use
    // the table then, since each holds the bit generator that owns it.
    Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(capsule)));
}

// bind(bit_generator, stream): points the bitgen_t of a numpy bit
// generator, the one its capsule holds, at the stream. The capsule's
// pointer is into the bit generator itself, which is held throughout.
PyObject* bind(PyObject*, PyObject* args) {
    PyObject *owner_obj, *stream_obj;
    if (!PyArg_UnpackTuple(args, "bind", 2, 2, &owner_obj, &stream_obj)) return nullptr;
    Ref owner = Ref::borrow(owner_obj);
    Ref stream = Ref::borrow(stream_obj);
    streams::TavlinObject* s = stream_arg(stream.get());
    if (!s) return nullptr;
    Ref capsule = Ref::steal(PyObject_GetAttrString(owner.get(), "capsule"));
    if (!capsule) return nullptr;
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream.get(), own));
    if (!method) return nullptr;
    if (!own) {
        py::raise_format(PyExc_TypeError,
                     "tavlinx.BitGenerator draws without the interpreter lock and cannot call "
                     "%.200s.RandU01; give it a stream whose RandU01 is tavlin.Tavlin's own",
                     Py_TYPE(stream.get())->tp_name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule.get(), capsule_name)) {
        py::raise(PyExc_TypeError, "expected numpy's BitGenerator capsule");
        return nullptr;
    }
    if (PyCapsule_GetContext(capsule.get()) || PyCapsule_GetDestructor(capsule.get())) {
        py::raise(PyExc_RuntimeError, "this bit generator is already bound to a stream");
        return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    auto* table = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
    if (!table) return nullptr;
    if (PyCapsule_SetContext(capsule.get(), stream.get()) < 0) return nullptr;
    if (PyCapsule_SetDestructor(capsule.get(), release_stream) < 0) {
        PyCapsule_SetContext(capsule.get(), nullptr);
        return nullptr;
    }
    stream.release();  // now the capsule's
    table->state = &s->st;
    table->next_uint64 = next_uint64;
    table->next_uint32 = next_uint32;
    table->next_double = next_double;
    table->next_raw = next_raw;
    Py_RETURN_NONE;
}

// own_draw(stream, who): None when the stream's RandU01 is the class's
// own, else TypeError naming `who`, the caller that needs it.
PyObject* own_draw(PyObject*, PyObject* args) {
    PyObject *stream_obj, *who;
    if (!PyArg_UnpackTuple(args, "own_draw", 2, 2, &stream_obj, &who)) return nullptr;
    Ref stream = Ref::borrow(stream_obj);
    Ref name = Ref::borrow(who);
    if (!stream_arg(stream.get())) return nullptr;
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream.get(), own));
    if (!method) return nullptr;
    if (!own) {
        py::raise_format(PyExc_TypeError,
                     "%S draws whole steps of the stream's state and cannot honour %.200s.RandU01; "
                     "give it a stream whose RandU01 is tavlin.Tavlin's own",
                     name.get(), Py_TYPE(stream.get())->tp_name);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef bitgen_functions[] = {
    {"bind", bind, METH_VARARGS, nullptr},
    {"own_draw", own_draw, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
