// Seeking in exact matrix powers: advance, substream and stream_seed, and
// the placer that puts a group of streams at the start of substream r for
// each replication of tavlinx.replicate.
//
// Every jump here works on residues (integers in [0, m)); a state that is
// not made of them (NaN, fractions, negative entries, a seed beyond the
// moduli) is refused with ValueError before anything changes, since the
// matrix power would not be what the recurrences in doubles do from it.
#include <cstdint>
#include <cstring>
#include <new>

#include "arithmetic/matpow.hpp"
#include "boundary/ref.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::companion {

using py::Ref;

namespace {

// --- exact jumps -------------------------------------------------------------

// A1^e and A2^e, for one step, one substream (2^76 steps) and one stream
// (2^127 steps) as the base: the exponent is then a plain count.
struct Jumps {
    arith::PowerTable<arith::m1_int> first;
    arith::PowerTable<arith::m2_int> second;
};
Jumps steps, substreams, streams_apart;
bool tables_built = false;

void build_tables() noexcept {
    if (tables_built) return;
    steps.first.build(arith::A1_step);
    steps.second.build(arith::A2_step);
    substreams.first.build(arith::substream_jump.first);
    substreams.second.build(arith::substream_jump.second);
    streams_apart.first.build(arith::stream_jump.first);
    streams_apart.second.build(arith::stream_jump.second);
    tables_built = true;
}

// An exponent reduced modulo both orders.
struct Exponent {
    arith::Order first, second;
};

// The orders and 64 as Python ints, for exponents beyond 64 bits. Made once,
// kept for the life of the process.
PyObject* order_objects[2] = {nullptr, nullptr};
PyObject* sixty_four = nullptr;

bool make_constants() {
    if (order_objects[0] && order_objects[1] && sixty_four) return true;
    const arith::Order orders[2] = {arith::order1, arith::order2};
    Ref made[2];
    for (int i = 0; i < 2; ++i) {
        Ref low = Ref::steal(PyLong_FromUnsignedLongLong(orders[i].low));
        Ref high = Ref::steal(PyLong_FromUnsignedLongLong(orders[i].high));
        Ref shift = Ref::steal(PyLong_FromLong(64));
        Ref shifted = Ref::steal(high && shift ? PyNumber_Lshift(high.get(), shift.get()) : nullptr);
        made[i] = Ref::steal(shifted && low ? PyNumber_Or(shifted.get(), low.get()) : nullptr);
        if (!made[i]) return false;
    }
    Ref shift = Ref::steal(PyLong_FromLong(64));
    if (!shift) return false;
    // Making the objects may have run a collection, and through it code that
    // came here first; keep the first ones.
    if (!order_objects[0]) {
        order_objects[0] = made[0].release();
        order_objects[1] = made[1].release();
        sixty_four = shift.release();
    }
    return true;
}

// r (an exact int in [0, 2^96)) as words.
bool to_words(PyObject* r, arith::Order& out) {
    out.low = PyLong_AsUnsignedLongLongMask(r);
    if (out.low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    Ref high = Ref::steal(PyNumber_Rshift(r, sixty_four));
    if (!high) return false;
    out.high = PyLong_AsUnsignedLongLong(high.get());
    return !(out.high == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

// order - a, for 0 < a < 2^64 (every order exceeds 2^95).
arith::Order minus(const arith::Order& order, std::uint64_t a) {
    return {order.low - a, order.high - (order.low < a ? 1u : 0u)};
}

// n (an int) modulo each order: a negative count is a count forwards.
bool reduce(PyObject* n, Exponent& out) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (small == -1 && !overflow && PyErr_Occurred()) return false;
    if (!overflow) {
        if (small >= 0) {
            out.first = out.second = {static_cast<std::uint64_t>(small), 0};
        } else {
            const std::uint64_t a = 0u - static_cast<std::uint64_t>(small);
            out.first = minus(arith::order1, a);
            out.second = minus(arith::order2, a);
        }
        return true;
    }
    if (!make_constants()) return false;
    arith::Order* const parts[2] = {&out.first, &out.second};
    for (int i = 0; i < 2; ++i) {
        // n is an exact int, so the remainder runs no user code, and
        // Python's is never negative for a positive divisor.
        Ref r = Ref::steal(PyNumber_Remainder(n, order_objects[i]));
        if (!r || !to_words(r.get(), *parts[i])) return false;
    }
    return true;
}

// v moved by e of the table's base jumps; v must be residues.
void apply(const Jumps& jumps, const Exponent& e, const double in[6], double out[6]) noexcept {
    std::uint64_t a[3], b[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = static_cast<std::uint64_t>(in[k]);
        b[k] = static_cast<std::uint64_t>(in[3 + k]);
    }
    jumps.first.apply(e.first.low, e.first.high, a);
    jumps.second.apply(e.second.low, e.second.high, b);
    for (int k = 0; k < 3; ++k) {
        out[k] = static_cast<double>(a[k]);
        out[3 + k] = static_cast<double>(b[k]);
    }
}

// Six integers in [0, m): a negative zero is the integer 0 here, as the
// seed check and the draws take it.
bool is_residue_part(const double v[3], double m) noexcept {
    for (int k = 0; k < 3; ++k) {
        const double x = v[k];
        if (!(x >= 0.0 && x < m) || static_cast<double>(static_cast<std::int64_t>(x)) != x) return false;
    }
    return true;
}

bool is_residue_state(const double v[6]) noexcept {
    return is_residue_part(v, arith::_m1) && is_residue_part(v + 3, arith::_m2);
}

void refuse_state(const char* action, const char* what) {
    PyErr_Format(PyExc_ValueError,
                 "cannot %s: %s is not six integers, the first three in [0, 4294967087) and the last "
                 "three in [0, 4294944443)",
                 action, what);
}

// --- arguments ---------------------------------------------------------------

bool count(const char* name, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, expected, nargs);
    return false;
}

// An int from anything with __index__ (which may run user code), as an
// exact int: a subclass's own arithmetic must not run later.
Ref int_arg(PyObject* obj, const char* what) {
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, got %.200s", what, Py_TYPE(obj)->tp_name);
        return Ref();
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index || PyLong_CheckExact(index.get())) return index;
    // An int subclass: its value as a plain int, by the int type's own
    // conversion (no method of the subclass is looked up).
    return Ref::steal(PyLong_Type.tp_as_number->nb_int(index.get()));
}

int sign(PyObject* exact_int) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    if (overflow) return overflow;
    return (small > 0) - (small < 0);
}

// --- advance and substream -----------------------------------------------------

PyObject* advance_impl(PyObject* const* args, Py_ssize_t nargs) {
    if (!count("advance", nargs, 2)) return nullptr;
    Ref stream_obj = Ref::borrow(args[0]);
    Ref n_obj = Ref::borrow(args[1]);
    if (!stream_arg(stream_obj.get())) return nullptr;
    Ref n = int_arg(n_obj.get(), "n");
    Exponent e;
    if (!n || !reduce(n.get(), e)) return nullptr;
    // Read only now: the conversion above may have run user code that
    // moved the stream.
    arith::StreamState& st = streams::as_stream(stream_obj.get())->st;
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

PyObject* substream_impl(PyObject* const* args, Py_ssize_t nargs) {
    if (!count("substream", nargs, 2)) return nullptr;
    Ref stream_obj = Ref::borrow(args[0]);
    Ref k_obj = Ref::borrow(args[1]);
    if (!stream_arg(stream_obj.get())) return nullptr;
    Ref k = int_arg(k_obj.get(), "k");
    if (!k) return nullptr;
    if (sign(k.get()) < 0) {
        PyErr_SetString(PyExc_ValueError, "k must be 0 or more: substreams are counted from the stream's start");
        return nullptr;
    }
    Exponent e;
    if (!reduce(k.get(), e)) return nullptr;
    arith::StreamState& st = streams::as_stream(stream_obj.get())->st;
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

// A seed from tavlinx's Python side: a tuple of six exact ints.
bool seed_arg(PyObject* obj, double out[6]) {
    if (!PyTuple_CheckExact(obj) || PyTuple_GET_SIZE(obj) != 6) {
        PyErr_SetString(PyExc_TypeError, "seed must be a tuple of six ints");
        return false;
    }
    for (Py_ssize_t k = 0; k < 6; ++k) {
        PyObject* x = PyTuple_GET_ITEM(obj, k);
        if (!PyLong_CheckExact(x)) {
            PyErr_SetString(PyExc_TypeError, "seed must be a tuple of six ints");
            return false;
        }
        const std::uint64_t m = k < 3 ? arith::m1_int : arith::m2_int;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow || v < 0 || static_cast<std::uint64_t>(v) >= m) {
            PyErr_Format(PyExc_ValueError, "seed[%zd] = %R is not in [0, %llu)", k, x,
                         static_cast<unsigned long long>(m));
            return false;
        }
        out[k] = static_cast<double>(v);
    }
    for (int half = 0; half < 6; half += 3) {
        if (out[half] == 0.0 && out[half + 1] == 0.0 && out[half + 2] == 0.0) {
            PyErr_Format(PyExc_ValueError, "seed[%d:%d] is all zero: each half of a seed needs a nonzero entry",
                         half, half + 3);
            return false;
        }
    }
    return true;
}

PyObject* stream_seed_impl(PyObject* const* args, Py_ssize_t nargs) {
    if (!count("stream_seed", nargs, 2)) return nullptr;
    Ref k_obj = Ref::borrow(args[0]);
    Ref seed_obj = Ref::borrow(args[1]);
    Ref k = int_arg(k_obj.get(), "k");
    Exponent e;
    if (!k || !reduce(k.get(), e)) return nullptr;
    double seed[6];
    if (seed_obj.get() == Py_None) {
        contract->read_package_seed(seed);
        if (!is_residue_state(seed)) {
            refuse_state("count stream starts", "the package seed");
            return nullptr;
        }
        // A jump in doubles from a seed such as (-2**-60, 0, 0, ...) can
        // leave a half of residues that are all zero: no seed either.
        for (int half = 0; half < 6; half += 3) {
            if (seed[half] == 0.0 && seed[half + 1] == 0.0 && seed[half + 2] == 0.0) {
                PyErr_Format(PyExc_ValueError,
                             "cannot count stream starts: entries %d to %d of the package seed are all zero, and "
                             "each half of a seed needs a nonzero entry",
                             half, half + 2);
                return nullptr;
            }
        }
    } else if (!seed_arg(seed_obj.get(), seed)) {
        return nullptr;
    }
    build_tables();
    apply(streams_apart, e, seed, seed);
    Ref result = Ref::steal(PyTuple_New(6));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < 6; ++i) {
        PyObject* x = PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(seed[i]));
        if (!x) return nullptr;
        PyTuple_SET_ITEM(result.get(), i, x);
    }
    return result.release();
}

// --- the placer ----------------------------------------------------------------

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

PyObject* placer_impl(PyObject* const* args, Py_ssize_t nargs) {
    if (!count("placer", nargs, 1)) return nullptr;
    Ref group = Ref::borrow(args[0]);
    if (!PyTuple_CheckExact(group.get())) {
        PyErr_SetString(PyExc_TypeError, "placer() needs a tuple of streams");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(group.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyTuple_GET_ITEM(group.get(), i);
        if (!stream_arg(s)) return nullptr;
        if (!is_residue_state(streams::as_stream(s)->st.Ig)) {
            refuse_state("place streams", "the start of a stream");
            return nullptr;
        }
    }
    PlacerOwner owner{Placer::make(n)};
    if (!owner.p) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) owner.p->add(PyTuple_GET_ITEM(group.get(), i));
    PyObject* capsule = PyCapsule_New(owner.p, placer_name, free_placer);
    if (capsule) owner.p = nullptr;  // the capsule's now
    return capsule;
}

// A replication number: an exact int, 0 or more.
bool replication_arg(PyObject* obj, const char* name, long long& r) {
    if (!PyLong_CheckExact(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() needs an int", name);
        return false;
    }
    r = PyLong_AsLongLong(obj);
    if (r == -1 && PyErr_Occurred()) return false;
    if (r < 0) {
        PyErr_Format(PyExc_ValueError, "%s() needs a replication number of 0 or more", name);
        return false;
    }
    return true;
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

PyObject* place_impl(PyObject* const* args, Py_ssize_t nargs) {
    if (!count("place", nargs, 2)) return nullptr;
    Ref capsule = Ref::borrow(args[0]);
    Ref r_obj = Ref::borrow(args[1]);
    auto* p = static_cast<Placer*>(PyCapsule_GetPointer(capsule.get(), placer_name));
    long long r;
    if (!p || !replication_arg(r_obj.get(), "place", r)) return nullptr;
    put(p, r);
    Py_RETURN_NONE;
}

// model(*lead, r, *streams) for r in [start, stop), each result appended to
// `out`, every stream put at substream r first. On an exception it stops:
// the replication that raised is start + len(out). A loop in C, because
// the per-replication cost of a Python loop is what replicate adds to the
// user's model.
PyObject* run_impl(PyObject* const* args, Py_ssize_t nargs) {
    if (!count("run", nargs, 6)) return nullptr;
    Ref capsule = Ref::borrow(args[0]);
    Ref model = Ref::borrow(args[1]);
    Ref lead = Ref::borrow(args[2]);
    Ref start_obj = Ref::borrow(args[3]);
    Ref stop_obj = Ref::borrow(args[4]);
    Ref out = Ref::borrow(args[5]);
    auto* p = static_cast<Placer*>(PyCapsule_GetPointer(capsule.get(), placer_name));
    long long start, stop;
    if (!p || !replication_arg(start_obj.get(), "run", start) || !replication_arg(stop_obj.get(), "run", stop)) {
        return nullptr;
    }
    if (!PyTuple_CheckExact(lead.get()) || PyTuple_GET_SIZE(lead.get()) > 1 || !PyList_CheckExact(out.get())) {
        PyErr_SetString(PyExc_TypeError, "run() needs a tuple of at most one leading argument and a list");
        return nullptr;
    }
    const Py_ssize_t skip = PyTuple_GET_SIZE(lead.get());
    const Py_ssize_t n = skip + 1 + p->count;
    // The arguments borrow from `lead` and from the placer, both held here.
    PyObject** argv = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(n) * sizeof(PyObject*)));
    if (!argv) return PyErr_NoMemory();
    if (skip) argv[0] = PyTuple_GET_ITEM(lead.get(), 0);
    for (Py_ssize_t i = 0; i < p->count; ++i) argv[skip + 1 + i] = p->slots[i].stream;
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
#if PY_VERSION_HEX >= 0x03090000
        Ref result = Ref::steal(PyObject_Vectorcall(model.get(), argv, static_cast<std::size_t>(n), nullptr));
#else
        Ref call_args = Ref::steal(PyTuple_New(n));
        if (call_args) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_INCREF(argv[i]);
                PyTuple_SET_ITEM(call_args.get(), i, argv[i]);
            }
        }
        Ref result = Ref::steal(call_args ? PyObject_Call(model.get(), call_args.get(), nullptr) : nullptr);
#endif
        ok = result && PyList_Append(out.get(), result.get()) == 0;
    }
    PyMem_Free(argv);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// --- the table -----------------------------------------------------------------

using Impl = PyObject* (*)(PyObject* const*, Py_ssize_t);

#if TAVLIN_PY37
template <Impl F>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return F(args, nargs);
}
constexpr int calling = METH_FASTCALL;
#else
template <Impl F>
PyObject* entry(PyObject*, PyObject* args) {
    return F(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}
constexpr int calling = METH_VARARGS;
#endif

}  // namespace

PyMethodDef seeking_functions[] = {
    {"advance", as_method(entry<advance_impl>), calling, nullptr},
    {"substream", as_method(entry<substream_impl>), calling, nullptr},
    {"stream_seed", as_method(entry<stream_seed_impl>), calling, nullptr},
    {"placer", as_method(entry<placer_impl>), calling, nullptr},
    {"place", as_method(entry<place_impl>), calling, nullptr},
    {"run", as_method(entry<run_impl>), calling, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::companion
