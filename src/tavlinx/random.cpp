// What tavlinx.Random needs beyond RandU01: bits from a pool of whole steps, the
// stream's fields as one value, and a restart at any substream.
#include <cstdint>
#include <cstring>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/convert.hpp"
#include "tavlinx/core.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace tavlin::tavlinx {

using py::Ref;

#if PY_VERSION_HEX >= 0x030C0000
constexpr int member_object = Py_T_OBJECT_EX;
#else
constexpr int member_object = T_OBJECT_EX;
#endif

namespace {

// k bits, as random.Random lays them out: 32-bit words of the source's
// pool (arithmetic/words.hpp) from the least significant up, the last
// word's top bits kept. k >= 0.
PyObject* bits_from(streams::WordSource& source, Py_ssize_t k) {
    if (k == 0) return PyLong_FromLong(0);
    if (k <= 32) return PyLong_FromUnsignedLong(next_word32(source) >> (32 - k));
    if (k <= 64) {
        const std::uint64_t low = next_word32(source);
        const std::uint64_t high = next_word32(source) >> (64 - k);
        return PyLong_FromUnsignedLongLong(high << 32 | low);
    }
    const std::size_t words = static_cast<std::size_t>((k - 1) / 32 + 1);
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(words * 4)));
    if (!bytes) return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t r = next_word32(source);
        if (w + 1 == words) r >>= (32 * words - static_cast<std::size_t>(k));
        for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<unsigned char>(r >> (8 * b));
    }
    return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os", bytes.get(), "little");
}

// k from anything with __index__, at least 0.
bool bits_count(PyObject* k_arg, Py_ssize_t& k) {
    Ref index = Ref::steal(PyNumber_Index(k_arg));
    if (!index) return false;
    k = PyLong_AsSsize_t(index.get());
    if (k == -1 && PyErr_Occurred()) return false;
    if (k < 0) {
        py::raise(PyExc_ValueError, "number of bits must be non-negative");
        return false;
    }
    return true;
}

// getrandbits(stream, k): k bits from a pool of its own, empty at the
// call's start (its leftover digits go with it).
PyObject* getrandbits_body(PyObject*, PyObject* const* args) {
    streams::TavlinObject* s = stream_arg(args[0]);
    if (!s) return nullptr;
    Py_ssize_t k;
    if (!bits_count(args[1], k)) return nullptr;
    streams::WordSource source{s, arith::empty_pool()};
    return bits_from(source, k);
}

// The word source of a consumer: a tavlinx.BitGenerator or a RandomBase;
// `keep` holds what keeps it alive (the caller holds the consumer).
streams::WordSource* consumer_source(PyObject* obj, Ref& keep) {
    if (streams::WordSource* source = random_source(obj)) return source;
    if (streams::WordSource* source = bit_generator_source(obj, keep)) return source;
    if (!PyErr_Occurred()) {
        py::raise_format(PyExc_TypeError, "expected a tavlinx.BitGenerator or tavlinx.Random, got %.200s",
                         Py_TYPE(obj)->tp_name);
    }
    return nullptr;
}

// word_pool(consumer): its pool as (value high, value low, range high,
// range low), 64-bit halves.
PyObject* word_pool_body(PyObject*, PyObject* const* args) {
    Ref keep;
    streams::WordSource* source = consumer_source(args[0], keep);
    if (!source) return nullptr;
    arith::WordPool p = source->pool;
    arith::check_pool(p);
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(p.value.hi),
                         static_cast<unsigned long long>(p.value.lo), static_cast<unsigned long long>(p.range.hi),
                         static_cast<unsigned long long>(p.range.lo));
}

bool half_of(PyObject* obj, std::uint64_t& out) {
    if (!PyLong_CheckExact(obj)) {
        py::raise_format(PyExc_TypeError, "a word pool's halves must be ints, got %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    // Exact ints: the conversion runs no user code.
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        py::raise(PyExc_ValueError, "a word pool's halves are ints from 0 to 2**64 - 1");
        return false;
    }
    out = v;
    return true;
}

// set_word_pool(consumer, value_high, value_low, range_high, range_low):
// checked (value below range) before anything is stored.
PyObject* set_word_pool_body(PyObject*, PyObject* const* args) {
    std::uint64_t h[4];
    for (int k = 0; k < 4; ++k) {
        if (!half_of(args[1 + k], h[k])) return nullptr;
    }
    const arith::WordPool p{{h[0], h[1]}, {h[2], h[3]}};
    if (!arith::words::less(p.value, p.range)) {
        py::raise(PyExc_ValueError, "a word pool's value must be below its range");
        return nullptr;
    }
    Ref keep;
    streams::WordSource* source = consumer_source(args[0], keep);
    if (!source) return nullptr;
    source->pool = p;
    Py_RETURN_NONE;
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
PyObject* get_state_body(PyObject*, PyObject* const* args) {
    streams::TavlinObject* s = stream_arg(args[0]);
    if (!s) return nullptr;
    settle(s);
    Ref cg = Ref::steal(vector_tuple(s->st.Cg));
    Ref bg = Ref::steal(cg ? vector_tuple(s->st.Bg) : nullptr);
    Ref ig = Ref::steal(bg ? vector_tuple(s->st.Ig) : nullptr);
    if (!ig) return nullptr;
    return Py_BuildValue("(OOOii)", cg.get(), bg.get(), ig.get(), s->st.Anti, s->st.IncPrec);
}

// set_state(stream, state): the fields from what get_state gave; all
// checked before anything is stored.
PyObject* set_state_body(PyObject*, PyObject* const* args) {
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
    if (!drawable_vectors(cg, bg, ig, nullptr)) return nullptr;
    arith::place(s->st, ig, bg, cg);
    s->st.Anti = anti;
    s->st.IncPrec = incprec;
    Py_RETURN_NONE;
}

constexpr Function getrandbits{"getrandbits", 2, getrandbits_body};
constexpr Function word_pool{"word_pool", 1, word_pool_body};
constexpr Function set_word_pool{"set_word_pool", 5, set_word_pool_body};
constexpr Function get_state{"get_state", 1, get_state_body};
constexpr Function set_state{"set_state", 2, set_state_body};

// --- the base class of tavlinx.Random --------------------------------------
//
// tavlinx.Random's random() and getrandbits() are methods of this C class,
// a subclass of _random.Random, as the standard library's own are methods
// of _random.Random: attribute lookup and call then cost what they cost on
// random.Random, and a Python subclass that defines its own random() (or
// getrandbits()) steers randrange, choice, shuffle and sample exactly as a
// subclass of random.Random does on the same interpreter (3.8 and newer
// decide by the classes' dictionaries, 3.6 and 3.7 by the methods' types).
//
// The stream, gauss's saved value and the stream's lock sit in three slots
// after _random.Random's fields. gauss_next there, not in the instance's dictionary, leaves that
// dictionary unmade for the plain class, whose random() the interpreter
// then finds by its quickest lookup (3.13 does not specialise the lookup
// on a random.Random, whose dictionary holds gauss_next).

// Where the two slots lie: after _random.Random's fields, whose size is
// the interpreter's, the same in every interpreter and runtime of the
// process.
Py_ssize_t stream_offset = 0;
// The C function behind threading.Lock.locked, called directly where it is
// the plain METH_NOARGS function of a method descriptor: a call through the
// descriptor would cost what the draw itself costs. Plain C data, the same
// code in every interpreter and runtime of the process.
PyCFunction lock_locked_function = nullptr;

PyObject*& stream_slot(PyObject* self) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + stream_offset);
}

PyObject*& gauss_slot(PyObject* self) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + stream_offset + sizeof(PyObject*));
}

PyObject*& lock_slot(PyObject* self) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + stream_offset + 2 * sizeof(PyObject*));
}

// After the three slots, plain data: the generator's word source, whose
// pool is its own (getrandbits' leftover digits) and whose stream is set
// from the stream slot at each use.
Py_ssize_t source_offset = 0;

streams::WordSource& source_slot(PyObject* self) {
    return *reinterpret_cast<streams::WordSource*>(reinterpret_cast<char*>(self) + source_offset);
}

// The stream's lock (tavlinx._locks), shared with every numpy bit
// generator on the stream. numpy draws with the interpreter lock released
// but holding that lock, and takes it while holding the interpreter lock;
// so a thread that holds the interpreter lock and finds the lock free
// knows that no such draw runs, nor can start before it lets go. Only when
// the lock is held does a draw wait for its turn. 1 when held, 0 when free
// (or there is none), -1 with an exception.
int lock_held(PyObject* lock) {
    if (!lock) return 0;
    PyObject* held =
        lock_locked_function ? lock_locked_function(lock, nullptr) : PyObject_CallMethod(lock, "locked", nullptr);
    if (!held) return -1;
    const int answer = held == Py_True;
    Py_DECREF(held);
    return answer;
}

// Takes the lock, letting the interpreter lock go while it waits (the
// lock's own acquire does, and lets Ctrl-C through); false with an
// exception.
bool wait_turn(PyObject* lock) {
    Ref taken = Ref::steal(PyObject_CallMethod(lock, "acquire", nullptr));
    return static_cast<bool>(taken);
}

bool end_turn(PyObject* lock) {
    Ref done = Ref::steal(PyObject_CallMethod(lock, "release", nullptr));
    return static_cast<bool>(done);
}

// _thread.LockType of this interpreter, a new reference, or null with an
// exception: asked for where it is needed rather than kept, since later
// interpreters make the class per interpreter.
PyObject* lock_class() {
    Ref threads = Ref::steal(PyImport_ImportModule("_thread"));
    Ref locks = Ref::steal(threads ? PyObject_GetAttrString(threads.get(), "LockType") : nullptr);
    if (locks && !PyType_Check(locks.get())) {
        py::raise(PyExc_ImportError, "_thread.LockType is not a class");
        return nullptr;
    }
    return locks.release();
}

PyObject* unbound() {
    py::raise(PyExc_RuntimeError, "this tavlinx.Random has no stream: its __init__ did not run");
    return nullptr;
}

// k as this interpreter's own random.Random.getrandbits takes it, with its
// errors, set as the interpreter sets them: a new int >= 0, or null. The conversion, the bounds and k = 0
// (refused before 3.9, which the standard library's choice() relies on
// there) changed between 3.6 and 3.14.
PyObject* bits_argument(PyObject* arg) {
#if PY_VERSION_HEX >= 0x030E0000
    std::uint64_t k = 0;
    const Py_ssize_t size =
        PyLong_AsNativeBytes(arg, &k, sizeof k,
                             Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_ALLOW_INDEX |
                                 Py_ASNATIVEBYTES_REJECT_NEGATIVE | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
    if (size < 0) return nullptr;
    if (static_cast<std::size_t>(size) > sizeof k) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large for C uint64_t");
        return nullptr;
    }
    // The words of such a k could never be allocated.
    if (k > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    return PyLong_FromUnsignedLongLong(k);
#else
#if PY_VERSION_HEX < 0x03080000
    int k = 0;
    if (!PyArg_Parse(arg, "i", &k)) return nullptr;
#else
    if (PY_VERSION_HEX < 0x030A0000 && PyFloat_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "integer argument expected, got float");
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030D0000
    const int k = PyLong_AsInt(arg);
#else
    const int k = _PyLong_AsInt(arg);
#endif
    if (k == -1 && PyErr_Occurred()) return nullptr;
#endif
#if PY_VERSION_HEX < 0x03090000
    if (k <= 0) {
        PyErr_SetString(PyExc_ValueError, "number of bits must be greater than zero");
        return nullptr;
    }
#else
    if (k < 0) {
        PyErr_SetString(PyExc_ValueError, "number of bits must be non-negative");
        return nullptr;
    }
#endif
    return PyLong_FromLong(k);
#endif
}

PyObject* base_random(PyObject* self, PyObject*) {
    // The stream's own RandU01 (tavlinx.Random takes no other), drawn here
    // as the bit generator draws it, without the two indirect calls of
    // RandU01's method.
    PyObject* stream = stream_slot(self);
    if (!stream) return unbound();
    const int held = lock_held(lock_slot(self));
    if (held < 0) return nullptr;
    if (!held) return PyFloat_FromDouble(next_value(streams::as_stream(stream)));
    // Both kept: while the draw waits for its turn, another thread may bind
    // this generator to another stream.
    Ref kept = Ref::borrow(stream);
    Ref lock = Ref::borrow(lock_slot(self));
    if (!wait_turn(lock.get())) return nullptr;
    const double u = next_value(streams::as_stream(kept.get()));
    if (!end_turn(lock.get())) return nullptr;
    return PyFloat_FromDouble(u);
}

PyObject* base_getrandbits(PyObject* self, PyObject* k_obj) {
    Ref k_ref = Ref::borrow(k_obj);
    Ref k = Ref::steal(bits_argument(k_ref.get()));
    if (!k) return nullptr;
    // Taken after the conversion, which may have run an __index__.
    Ref stream = Ref::borrow(stream_slot(self));
    if (!stream) return unbound();
    const Py_ssize_t count = PyLong_AsSsize_t(k.get());
    if (count == -1 && PyErr_Occurred()) return nullptr;
    Ref lock = Ref::borrow(lock_slot(self));
    const int held = lock_held(lock.get());
    if (held < 0) return nullptr;
    streams::WordSource& source = source_slot(self);
    if (!held) {
        source.stream = streams::as_stream(stream.get());
        return bits_from(source, count);
    }
    if (!wait_turn(lock.get())) return nullptr;
    // Set after the wait, in which another thread may have drawn or bound.
    source.stream = streams::as_stream(stream.get());
    Ref bits = Ref::steal(bits_from(source, count));
    if (!end_turn(lock.get())) return nullptr;
    return bits.release();
}

// _bind(stream, lock): draws from `stream` from now on, taking turns
// with numpy through `lock`, the stream's threading.Lock.
PyObject* base_bind(PyObject* self, PyObject* args) {
    PyObject* stream = nullptr;
    PyObject* lock = nullptr;
    if (!PyArg_UnpackTuple(args, "_bind", 2, 2, &stream, &lock)) return nullptr;
    if (!stream_arg(stream)) return nullptr;
    Ref locks = Ref::steal(lock_class());
    if (!locks) return nullptr;
    if (Py_TYPE(lock) != reinterpret_cast<PyTypeObject*>(locks.get())) {
        py::raise_format(PyExc_TypeError, "_bind needs the stream's threading.Lock, got %.200s",
                         Py_TYPE(lock)->tp_name);
        return nullptr;
    }
    // random() draws the state directly, as only the class's own RandU01
    // would.
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream, own));
    if (!method) return nullptr;
    if (!own) {
        py::raise_format(PyExc_TypeError, "tavlinx.Random cannot honour %.200s.RandU01", Py_TYPE(stream)->tp_name);
        return nullptr;
    }
    const arith::StreamState& st = streams::as_stream(stream)->st;
    if (!drawable_vectors(st.Cg, st.Bg, st.Ig, "tavlinx.Random")) return nullptr;
    PyObject* old = stream_slot(self);
    PyObject* old_lock = lock_slot(self);
    Py_INCREF(stream);
    Py_INCREF(lock);
    stream_slot(self) = stream;
    lock_slot(self) = lock;
    // Another stream's digits are no part of this one: the pool starts empty.
    source_slot(self) = streams::WordSource{streams::as_stream(stream), arith::empty_pool()};
    // Last: a release may run any code.
    Py_XDECREF(old_lock);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

PyObject* base_stream(PyObject* self, void*) {
    PyObject* stream = stream_slot(self);
    if (!stream) return unbound();
    Py_INCREF(stream);
    return stream;
}

int base_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
    // From 3.9 a heap type's instances report their class themselves.
    Py_VISIT(Py_TYPE(self));
#endif
    Py_VISIT(stream_slot(self));
    Py_VISIT(gauss_slot(self));
    Py_VISIT(lock_slot(self));
    return 0;
}

int base_clear(PyObject* self) {
    // The lock before the stream: while the lock lives, so does the stream
    // its registry entry names (see tavlinx._locks).
    Py_CLEAR(lock_slot(self));
    Py_CLEAR(stream_slot(self));
    Py_CLEAR(gauss_slot(self));
    return 0;
}

void base_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    base_clear(self);
    type->tp_free(self);
#if PY_VERSION_HEX >= 0x03080000
    Py_DECREF(type);
#else
    // Before 3.8 a Python subclass's dealloc releases its class itself:
    // only RandomBase's own instances, which have this release, do it here.
    if (type->tp_dealloc == base_dealloc) Py_DECREF(type);
#endif
}

PyMethodDef base_methods[] = {
    {"random", base_random, METH_NOARGS, "random($self, /)\n--\n\nThe stream's next RandU01() value."},
    {"getrandbits", base_getrandbits, METH_O,
     "getrandbits($self, k, /)\n--\n\nAn int of k random bits from ceil(k / 32) words of the pool."},
    {"_bind", base_bind, METH_VARARGS,
     "_bind($self, stream, lock, /)\n--\n\nDraws from `stream` from now on, taking turns through `lock`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef base_getset[] = {
    {const_cast<char*>("stream"), base_stream, nullptr, const_cast<char*>("The stream this generator draws from."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The offset is filled in once _random.Random's size is known.
PyMemberDef base_members[] = {
    {const_cast<char*>("gauss_next"), member_object, 0, 0, const_cast<char*>("gauss()'s saved second value, or None.")},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot base_slots[] = {
    {Py_tp_doc, const_cast<char*>("random.Random's core on a tavlin stream; see tavlinx.Random.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(base_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(base_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(base_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_methods, base_methods},
    {Py_tp_getset, base_getset},
    {Py_tp_members, base_members},
    {0, nullptr},
};

}  // namespace

streams::WordSource* random_source(PyObject* obj) {
    for (PyTypeObject* t = Py_TYPE(obj); t; t = t->tp_base) {
        if (t->tp_dealloc == base_dealloc) return &source_slot(obj);
    }
    return nullptr;
}

bool add_random_base(PyObject* module) {
    Ref module_random = Ref::steal(PyImport_ImportModule("_random"));
    Ref core_random = Ref::steal(module_random ? PyObject_GetAttrString(module_random.get(), "Random") : nullptr);
    if (!core_random) return false;
    if (!PyType_Check(core_random.get())) {
        py::raise(PyExc_ImportError, "_random.Random is not a class");
        return false;
    }
    const Py_ssize_t base_size = reinterpret_cast<PyTypeObject*>(core_random.get())->tp_basicsize;
    const Py_ssize_t align = static_cast<Py_ssize_t>(alignof(PyObject*));
    const Py_ssize_t offset = (base_size + align - 1) / align * align;
    if (stream_offset != 0 && stream_offset != offset) {
        py::raise(PyExc_ImportError, "_random.Random changed its size since tavlinx._core was first imported");
        return false;
    }
    stream_offset = offset;
    const Py_ssize_t source_align = static_cast<Py_ssize_t>(alignof(streams::WordSource));
    source_offset =
        (offset + static_cast<Py_ssize_t>(3 * sizeof(PyObject*)) + source_align - 1) / source_align * source_align;
    base_members[0].offset = offset + static_cast<Py_ssize_t>(sizeof(PyObject*));
    PyType_Spec spec = {"tavlinx._core.RandomBase",
                        static_cast<int>(source_offset + static_cast<Py_ssize_t>(sizeof(streams::WordSource))), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, base_slots};
    Ref bases = Ref::steal(PyTuple_Pack(1, core_random.get()));
    // The module's own class, kept by its dictionary.
    Ref type = Ref::steal(bases ? PyType_FromSpecWithBases(&spec, bases.get()) : nullptr);
    if (!type || PyObject_SetAttrString(module, "RandomBase", type.get()) < 0) return false;
    Ref locks = Ref::steal(lock_class());
    Ref locked = Ref::steal(locks ? PyObject_GetAttrString(locks.get(), "locked") : nullptr);
    if (!locked) return false;
    if (Py_TYPE(locked.get()) == &PyMethodDescr_Type) {
        const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(locked.get())->d_method;
        if (def->ml_flags == METH_NOARGS) lock_locked_function = def->ml_meth;
    }
    return true;
}

PyMethodDef random_functions[] = {
    method<getrandbits>(), method<word_pool>(), method<set_word_pool>(),
    method<get_state>(),   method<set_state>(), {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
