// The replication loop of tavlinx.replicate: the placer, which puts a
// group of streams at the start of substream r for each replication, and
// the loop that calls the model for each r of a chunk.
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/convert.hpp"
#include "tavlinx/core.hpp"
#include "tavlinx/jumps.hpp"

namespace tavlin::tavlinx {

using py::Ref;

namespace {

// A group of streams and, for each, its start and the start of the
// substream it was last put at. Replications run in order within a chunk,
// so going on to the next one costs one substream jump per stream, the
// same jump ResetNextSubstream makes.
struct Slot {
    PyObject* stream;  // owned by the placer
    double start[6];
    double cursor[6];
};

// Owns its slots and a reference to each slot's stream: the destructor is
// the one clean-up, whether building it fails half way or its capsule goes.
// Made in the interpreter's memory (no operator new: nothing here throws).
struct Placer {
    Slot* slots = nullptr;
    Py_ssize_t count = 0;  // slots filled
    long long at = -1;     // the substream all cursors stand at; -1 before the first

    Placer() = default;
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;
    ~Placer() {
        for (Py_ssize_t i = 0; i < count; ++i) Py_XDECREF(slots[i].stream);
        PyMem_Free(slots);
    }

    // A placer with room for n slots, or null with MemoryError.
    static Placer* make(Py_ssize_t n) noexcept {
        void* memory = PyMem_Malloc(sizeof(Placer));
        if (!memory) {
            PyErr_NoMemory();
            return nullptr;
        }
        auto* p = new (memory) Placer;
        p->slots = static_cast<Slot*>(PyMem_Calloc(n ? static_cast<std::size_t>(n) : 1, sizeof(Slot)));
        if (!p->slots) {
            destroy(p);
            PyErr_NoMemory();
            return nullptr;
        }
        return p;
    }
    static void destroy(Placer* p) noexcept {
        if (!p) return;
        p->~Placer();
        PyMem_Free(p);
    }

    // The next slot: `stream`, held, starting where it starts now.
    void add(PyObject* stream) noexcept {
        Slot& slot = slots[count++];
        Py_INCREF(stream);
        slot.stream = stream;
        arith::copy(slot.start, streams::as_stream(stream)->st.Ig);
    }
};

const char placer_name[] = "tavlinx._core.placer";

void free_placer(PyObject* capsule) {
    Placer::destroy(static_cast<Placer*>(PyCapsule_GetPointer(capsule, placer_name)));
}

// The placer until its capsule takes it over.
struct PlacerOwner {
    Placer* p;
    ~PlacerOwner() { Placer::destroy(p); }
};

PyObject* placer_body(PyObject*, PyObject* const* args) {
    PyObject* group = args[0];
    if (!PyTuple_CheckExact(group)) {
        py::raise(PyExc_TypeError, "placer() needs a tuple of streams");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(group);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyTuple_GET_ITEM(group, i);
        if (!stream_arg(s)) return nullptr;
        if (!is_residue_state(streams::as_stream(s)->st.Ig)) {
            refuse_state("place streams", "the start of a stream");
            return nullptr;
        }
    }
    PlacerOwner owner{Placer::make(n)};
    if (!owner.p) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) owner.p->add(PyTuple_GET_ITEM(group, i));
    PyObject* capsule = PyCapsule_New(owner.p, placer_name, free_placer);
    if (capsule) owner.p = nullptr;  // the capsule's now
    return capsule;
}

// Every stream of the group at the start of its substream r, with the
// switches off and its start where the placer found it: what the model
// did with the streams in the replication before does not carry over.
void put(Placer* p, long long r) noexcept {
    // r - 1, not at + 1: `at` may be the largest replication number.
    const bool next = r == 0 ? p->at == -1 : r - 1 == p->at;
    if (next) {
        for (Py_ssize_t i = 0; i < p->count; ++i) {
            double* c = p->slots[i].cursor;
            if (r == 0) {
                arith::copy(p->slots[i].cursor, p->slots[i].start);
            } else {
                arith::jump(c, arith::substream_jump);
            }
        }
    } else if (r != p->at) {
        build_tables();
        const Exponent e = {{static_cast<std::uint64_t>(r), 0}, {static_cast<std::uint64_t>(r), 0}};
        for (Py_ssize_t i = 0; i < p->count; ++i) apply(substreams, e, p->slots[i].start, p->slots[i].cursor);
    }
    p->at = r;
    for (Py_ssize_t i = 0; i < p->count; ++i) {
        arith::StreamState& st = streams::as_stream(p->slots[i].stream)->st;
        arith::place(st, p->slots[i].start, p->slots[i].cursor, p->slots[i].cursor);
        st.Anti = 0;
        st.IncPrec = 0;
    }
}

PyObject* place_body(PyObject*, PyObject* const* args) {
    PyObject* capsule = args[0];
    PyObject* r_obj = args[1];
    auto* p = static_cast<Placer*>(PyCapsule_GetPointer(capsule, placer_name));
    long long r;
    if (!p || !replication_arg(r_obj, "place", r)) return nullptr;
    put(p, r);
    Py_RETURN_NONE;
}

// model(*argv[0:n]): a new reference, or null with the exception.
PyObject* call_model(PyObject* model, PyObject* const* argv, Py_ssize_t n) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(model, argv, static_cast<std::size_t>(n), nullptr);
#else
    Ref call_args = Ref::steal(PyTuple_New(n));
    if (!call_args) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(argv[i]);
        PyTuple_SET_ITEM(call_args.get(), i, argv[i]);
    }
    return PyObject_Call(model, call_args.get(), nullptr);
#endif
}

// model(*lead, r, *streams) for r in [start, stop), each result appended to
// `out`, every stream put at substream r first. On an exception it stops:
// the replication that raised is start + len(out). Returns the first r
// whose call moved the package seed (it made a stream), or None. A loop in
// C, because the per-replication cost of a Python loop is what replicate
// adds to the user's model.
PyObject* run_body(PyObject*, PyObject* const* args) {
    PyObject* capsule = args[0];
    PyObject* model = args[1];
    PyObject* lead = args[2];
    PyObject* start_obj = args[3];
    PyObject* stop_obj = args[4];
    PyObject* out = args[5];
    auto* p = static_cast<Placer*>(PyCapsule_GetPointer(capsule, placer_name));
    long long start, stop;
    if (!p || !replication_arg(start_obj, "run", start) || !replication_arg(stop_obj, "run", stop)) {
        return nullptr;
    }
    if (!PyTuple_CheckExact(lead) || PyTuple_GET_SIZE(lead) > 1 || !PyList_CheckExact(out)) {
        py::raise(PyExc_TypeError, "run() needs a tuple of at most one leading argument and a list");
        return nullptr;
    }
    const Py_ssize_t skip = PyTuple_GET_SIZE(lead);
    const Py_ssize_t n = skip + 1 + p->count;
    // The arguments borrow from `lead` and from the placer, both held for the
    // call by its caller.
    PyObject** argv = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(n) * sizeof(PyObject*)));
    if (!argv) return PyErr_NoMemory();
    if (skip) argv[0] = PyTuple_GET_ITEM(lead, 0);
    for (Py_ssize_t i = 0; i < p->count; ++i) argv[skip + 1 + i] = p->slots[i].stream;
    // Compared bit for bit: a package seed of NaNs that nothing moves
    // stays equal to itself. The reader is taken once: a few nanoseconds
    // per replication are what this check may cost.
    void (*const read_seed)(double out[6]) = contract->read_package_seed;
    double seed[6];
    read_seed(seed);
    Ref moved;
    bool ok = true;
    for (long long r = start; r < stop && ok; ++r) {
        // A model written in C may never look at signals: Ctrl-C is seen here.
        if (PyErr_CheckSignals() < 0) {
            ok = false;
            break;
        }
        put(p, r);
        Ref r_obj = Ref::steal(PyLong_FromLongLong(r));
        if (!r_obj) {
            ok = false;
            break;
        }
        argv[skip] = r_obj.get();
        Ref result = Ref::steal(call_model(model, argv, n));
        ok = result && PyList_Append(out, result.get()) == 0;
        if (ok && !moved) {
            double now[6];
            read_seed(now);
            if (std::memcmp(now, seed, sizeof seed) != 0) moved = std::move(r_obj);
        }
    }
    PyMem_Free(argv);
    if (!ok) return nullptr;
    if (moved) return moved.release();
    Py_RETURN_NONE;
}

constexpr Function placer{"placer", 1, placer_body};
constexpr Function place{"place", 2, place_body};
constexpr Function run{"run", 6, run_body};

}  // namespace

PyMethodDef replicate_functions[] = {
    method<placer>(),
    method<place>(),
    method<run>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
