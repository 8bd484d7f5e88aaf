// numpy's bit-generator protocol on a stream: the function table that a
// numpy.random.BitGenerator's capsule points to, filled in here.
//
// The functions are tavlin's own draws, from its table: numpy calls them
// without the interpreter lock, holding the bit generator's own lock.
// They touch nothing but the stream's plain state and its look-ahead, so
// they need nothing of Python; the stream is kept alive by the bit
// generator (see bind), which every numpy Generator on it holds.
#include <cstdint>

#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/convert.hpp"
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

constexpr const char* capsule_name = "BitGenerator";

// Frees the bit generator's word source, the context of numpy's capsule,
// when the capsule (and with it the bit generator) goes. The capsule is
// valid here, so the read sets no error (an exception may be pending: a
// destructor must leave it alone).
void release_source(PyObject* capsule) { PyMem_RawFree(PyCapsule_GetContext(capsule)); }

// bind(bit_generator, stream, holder): points the bitgen_t of a numpy bit
// generator, the one its capsule holds, at the stream.
//
// The stream's lifetime: the capsule holds no reference (the cycle
// collector cannot see through a capsule, so a stream that kept its own
// Generator would never be collected). The bit generator holds it instead,
// in the slot that `holder` (a member descriptor of a Python class's
// __slots__) stands for, which the collector traverses; tavlinx keeps that
// descriptor out of the class, so no attribute access can clear the slot.
// Every numpy Generator holds its bit generator, so the stream outlives
// every use of the table. The table must be the bit generator's own (numpy
// keeps it inline in the object), or the slot would keep the wrong object.
PyObject* bind_body(PyObject*, PyObject* const* args) {
    PyObject* owner = args[0];
    PyObject* stream = args[1];
    PyObject* holder = args[2];
    streams::TavlinObject* s = stream_arg(stream);
    if (!s) return nullptr;
    if (!PyObject_TypeCheck(holder, &PyMemberDescr_Type) || !(PyDescr_TYPE(holder)->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        !PyObject_TypeCheck(owner, PyDescr_TYPE(holder))) {
        py::raise(PyExc_TypeError, "bind needs the bit generator's own stream slot");
        return nullptr;
    }
    Ref capsule = Ref::steal(PyObject_GetAttrString(owner, "capsule"));
    if (!capsule) return nullptr;
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream, own));
    if (!method) return nullptr;
    if (!own) {
        py::raise_format(PyExc_TypeError,
                         "tavlinx.BitGenerator draws without the interpreter lock and cannot call "
                         "%.200s.RandU01; give it a stream whose RandU01 is tavlin.Tavlin's own",
                         Py_TYPE(stream)->tp_name);
        return nullptr;
    }
    if (!drawable_vectors(s->st.Cg, s->st.Bg, s->st.Ig, "tavlinx.BitGenerator")) return nullptr;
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
    const auto* first = reinterpret_cast<const char*>(owner);
    const auto* at = reinterpret_cast<const char*>(table);
    if (at < first || at + sizeof(bitgen_t) > first + Py_TYPE(owner)->tp_basicsize) {
        py::raise(PyExc_TypeError, "this bit generator's capsule is not its own");
        return nullptr;
    }
    // The bit generator's own state: the stream and its pool of digits, in
    // memory that numpy's capsule releases as it goes (the raw allocator,
    // as numpy draws without the interpreter lock).
    auto* source = static_cast<streams::WordSource*>(PyMem_RawMalloc(sizeof(streams::WordSource)));
    if (!source) return PyErr_NoMemory();
    source->stream = s;
    source->pool = arith::empty_pool();
    // The member's own check: the owner is an instance of the slot's class.
    if (Py_TYPE(holder)->tp_descr_set(holder, owner, stream) < 0) {
        PyMem_RawFree(source);
        return nullptr;
    }
    // The context marks the table as bound and is the source; it holds no
    // reference to the stream, which the slot keeps.
    if (PyCapsule_SetContext(capsule.get(), source) < 0 || PyCapsule_SetDestructor(capsule.get(), release_source) < 0) {
        PyCapsule_SetContext(capsule.get(), nullptr);
        PyMem_RawFree(source);
        return nullptr;
    }
    // The words are those of arithmetic/words.hpp from the source's pool,
    // every value of 32 or 64 bits with its exact share.
    table->state = source;
    table->next_uint64 = contract->next_uint64;
    table->next_uint32 = contract->next_uint32;
    table->next_double = contract->next_double;
    table->next_raw = contract->next_uint64;
    Py_RETURN_NONE;
}

// own_draw(stream, who): None when the stream's RandU01 is the class's
// own, else TypeError naming `who`, the caller that needs it.
PyObject* own_draw_body(PyObject*, PyObject* const* args) {
    PyObject* stream = args[0];
    PyObject* name = args[1];
    if (!stream_arg(stream)) return nullptr;
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream, own));
    if (!method) return nullptr;
    if (!own) {
        py::raise_format(PyExc_TypeError,
                         "%S draws whole steps of the stream's state and cannot honour %.200s.RandU01; "
                         "give it a stream whose RandU01 is tavlin.Tavlin's own",
                         name, Py_TYPE(stream)->tp_name);
        return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr Function bind{"bind", 3, bind_body};
constexpr Function own_draw{"own_draw", 2, own_draw_body};

}  // namespace

streams::WordSource* bit_generator_source(PyObject* obj, Ref& keep) {
    // The lookup may run code (a property), and what it returns may be a
    // capsule nothing else holds: `keep` holds it, and with it the source,
    // for as long as the caller uses the source.
    keep = Ref::steal(PyObject_GetAttrString(obj, "capsule"));
    if (!keep) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    if (!PyCapsule_IsValid(keep.get(), capsule_name) || PyCapsule_GetDestructor(keep.get()) != release_source) {
        return nullptr;
    }
    return static_cast<streams::WordSource*>(PyCapsule_GetContext(keep.get()));
}

PyMethodDef bitgen_functions[] = {
    method<bind>(),
    method<own_draw>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
