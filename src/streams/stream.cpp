// The stream class: allocation, construction, release, draws and navigation.
#include "streams/stream.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "arithmetic/fill.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "streams/contract.hpp"
#include "streams/draws.hpp"
#include "streams/module_state.hpp"
#include "streams/rand_int.hpp"
#include "streams/strings.hpp"

namespace tavlin::streams {

using py::Ref;

InternalMethods internal_methods;
arith::Vector next_seed;

void set_name(TavlinObject* s, PyObject* name) {
    Py_INCREF(name);
    PyObject* old = s->name;
    s->name = name;
    Py_XDECREF(old);
}

// --- lifecycle -------------------------------------------------------------

PyObject* tavlin_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    TavlinObject* s = as_stream(self);
    s->methods = &internal_methods;
    new (&s->ahead) std::atomic<arith::LookAhead*>(nullptr);
    s->name = Py_None;
    Py_INCREF(Py_None);
    return self;
}

static int tavlin_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const py::Signature sig{"__init__", &strings.gname, 1, 0};
    Ref gname = Ref::borrow(strings.empty);
    if (!py::parse_args(sig, args, kwargs, &gname)) return fail_status("tavlin.Tavlin.__init__");
    // The name is checked before anything changes, so that a failed call
    // leaves both the stream and the package seed as they were.
    if (!py::check_exact_or_none(gname.get(), &PyUnicode_Type, "str")) {
        return fail_status("tavlin.Tavlin.__init__");
    }
    TavlinObject* s = as_stream(self);
    arith::start_stream(s->st, next_seed);
    set_name(s, gname.get());
    return 0;
}

static void tavlin_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // A Python subclass's own release has run its finalizer before it gets
    // here; only a subclass that kept this release slot still needs it run.
    if (type->tp_dealloc == tavlin_dealloc && type->tp_finalize) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    TavlinObject* s = as_stream(self);
    PyObject* name = s->name;
    s->name = nullptr;
    Py_XDECREF(name);
    release_ahead(s);
    type->tp_free(self);
}

// --- draws -----------------------------------------------------------------

static PyObject* U01(TavlinObject* s) {
    PyObject* u = PyFloat_FromDouble(next_u01(s));
    return u ? u : fail("tavlin.Tavlin._U01");
}

static PyObject* U01d(TavlinObject* s) {
    PyObject* u = PyFloat_FromDouble(next_u01d(s));
    return u ? u : fail("tavlin.Tavlin._U01d");
}

static PyObject* RandU01(PyObject* self, PyObject*) {
    TavlinObject* s = as_stream(self);
    if (usually(s->methods == &internal_methods)) {
        // The class's own table: its entries' bodies, inline, with their
        // traceback entries. With the look-ahead a draw is a read, and the
        // two calls were a tenth of the call's time.
        PyObject* u = PyFloat_FromDouble(next_value(s));
        if (usually(u != nullptr)) return u;
        // The draw leaves the switches as they were.
        fail(s->st.IncPrec ? "tavlin.Tavlin._U01d" : "tavlin.Tavlin._U01");
        return fail("tavlin.Tavlin.RandU01");
    }
    PyObject* u = s->st.IncPrec ? s->methods->_U01d(s) : s->methods->_U01(s);
    return u ? u : fail("tavlin.Tavlin.RandU01");
}

static PyObject* rand_int(PyObject* self, PyObject* i_obj, PyObject* j_obj) {
    std::int32_t i, j;
    if (!py::to_int32(i_obj, i) || !py::to_int32(j_obj, j)) return fail("tavlin.Tavlin.RandInt");
    const double n = rand_int_width(i, j);
    if (Py_TYPE(self) == &TavlinType) {
        // The class's own RandU01 cannot be replaced: draw directly.
        const double scaled = n * next_value(as_stream(self));
        PyObject* result;
        if (rand_int_fits(scaled)) {
            result = PyLong_FromLongLong(i + static_cast<long long>(scaled));
        } else {
            // Only odd states (NaN, huge entries) get here: int() of the
            // float decides, with its own errors.
            result = rand_int_from_scaled(i, scaled);
        }
        return result ? result : fail("tavlin.Tavlin.RandInt");
    }
    // A subclass may override RandU01; its value is what counts.
    Ref method = Ref::steal(PyObject_GetAttr(self, strings.RandU01));
    Ref r = Ref::steal(method ? py::call(method.get(), strings.empty_tuple) : nullptr);
    PyObject* result = r ? rand_int_from_object(i, n, r.get()) : nullptr;
    return result ? result : fail("tavlin.Tavlin.RandInt");
}

#if TAVLIN_PY37
static PyObject* RandInt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Two positional arguments are what parsing would yield anyway. They
    // are the caller's, held for the whole call: nothing user code can
    // empty, unlike the values of a keyword dictionary.
    if (!kwnames && nargs == 2) return rand_int(self, args[0], args[1]);
    PyObject* keys[2] = {strings.i, strings.j};
    const py::Signature sig{"RandInt", keys, 2, 2};
    Ref values[2];
    if (!py::parse_fastcall(sig, args, nargs, kwnames, values)) return fail("tavlin.Tavlin.RandInt");
    return rand_int(self, values[0].get(), values[1].get());
}
#else
static PyObject* RandInt(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* keys[2] = {strings.i, strings.j};
    const py::Signature sig{"RandInt", keys, 2, 2};
    Ref values[2];
    if (!py::parse_args(sig, args, kwargs, values)) return fail("tavlin.Tavlin.RandInt");
    return rand_int(self, values[0].get(), values[1].get());
}
#endif

static PyObject* store_switch(PyObject* arg, arith::StreamState& st, std::int32_t& field, const char* qualname) {
    std::int32_t value;
    if (!py::to_int32(arg, value)) return fail(qualname);
    field = value;
    st.ready = 0;  // the plain draw's count holds only with both switches off
    Py_RETURN_NONE;
}

static PyObject* SetAntithetic(PyObject* self, PyObject* a) {
    arith::StreamState& st = as_stream(self)->st;
    return store_switch(a, st, st.Anti, "tavlin.Tavlin.SetAntithetic");
}

static PyObject* IncreasedPrecis(PyObject* self, PyObject* incp) {
    arith::StreamState& st = as_stream(self)->st;
    return store_switch(incp, st, st.IncPrec, "tavlin.Tavlin.IncreasedPrecis");
}

// --- navigation ------------------------------------------------------------

static PyObject* ResetStartStream(PyObject* self, PyObject*) {
    arith::reset_start_stream(as_stream(self)->st);
    Py_RETURN_NONE;
}

static PyObject* ResetStartSubstream(PyObject* self, PyObject*) {
    arith::reset_start_substream(as_stream(self)->st);
    Py_RETURN_NONE;
}

static PyObject* ResetNextSubstream(PyObject* self, PyObject*) {
    arith::reset_next_substream(as_stream(self)->st);
    Py_RETURN_NONE;
}

// --- the class -------------------------------------------------------------

// pinned: names, order and calling styles of the method table.
// pinned: the text signatures. Each ml_doc is a signature with an empty body
// ("NAME(...)\n--\n\n"): the interpreter takes __text_signature__ from it
// (for help() and inspect.signature) and gives __doc__ as None, since nothing
// follows the signature. The name in front is the table's own name, also for
// the two pickling entries moved at import.
static PyMethodDef methods[] = {
    {"ResetStartStream", as_method(ResetStartStream), METH_NOARGS, "ResetStartStream($self, /)\n--\n\n"},
    {"ResetNextSubstream", as_method(ResetNextSubstream), METH_NOARGS, "ResetNextSubstream($self, /)\n--\n\n"},
    {"ResetStartSubstream", as_method(ResetStartSubstream), METH_NOARGS, "ResetStartSubstream($self, /)\n--\n\n"},
    {"SetSeed", as_method(SetSeed), METH_O, "SetSeed($self, seed, /)\n--\n\n"},
    {"GetState", as_method(GetState), METH_O, "GetState($self, seed, /)\n--\n\n"},
    {"WriteState", as_method(WriteState), METH_NOARGS, "WriteState($self, /)\n--\n\n"},
    {"WriteStateFull", as_method(WriteStateFull), METH_NOARGS, "WriteStateFull($self, /)\n--\n\n"},
    {"IncreasedPrecis", as_method(IncreasedPrecis), METH_O, "IncreasedPrecis($self, incp, /)\n--\n\n"},
    {"SetAntithetic", as_method(SetAntithetic), METH_O, "SetAntithetic($self, a, /)\n--\n\n"},
    {"RandU01", as_method(RandU01), METH_NOARGS, "RandU01($self, /)\n--\n\n"},
#if TAVLIN_PY37
    {"RandInt", as_method(RandInt), METH_FASTCALL | METH_KEYWORDS, "RandInt($self, /, i, j)\n--\n\n"},
    // Moved to __reduce__ and __setstate__ at import.
    {"__reduce_tavlin__", as_method(reduce), METH_NOARGS, "__reduce_tavlin__($self, /)\n--\n\n"},
    {"__setstate_tavlin__", as_method(setstate), METH_O, "__setstate_tavlin__($self, state, /)\n--\n\n"},
#else
    {"RandInt", as_method(RandInt), METH_VARARGS | METH_KEYWORDS, "RandInt($self, /, i, j)\n--\n\n"},
#endif
    {nullptr, nullptr, 0, nullptr},
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
// Filled in by ready_type(): the slots are set by name there.
PyTypeObject TavlinType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void forget_type() {
    // The dictionary, bases, method order and subclass records may point
    // into a finished runtime, or into a readying that failed half way:
    // only a type as the program started with is safe. The object header
    // stays, for whatever still refers to the type.
    const PyObject header = *reinterpret_cast<PyObject*>(&TavlinType);
    const PyTypeObject unready = {PyVarObject_HEAD_INIT(nullptr, 0)};
    TavlinType = unready;
    *reinterpret_cast<PyObject*>(&TavlinType) = header;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

bool ready_type() {
    internal_methods._U01 = U01;
    internal_methods._U01d = U01d;
    if (!(TavlinType.tp_flags & Py_TPFLAGS_READY)) {
        TavlinType.tp_name = "tavlin.Tavlin";
        TavlinType.tp_basicsize = sizeof(TavlinObject);
        TavlinType.tp_itemsize = 0;
        TavlinType.tp_dealloc = tavlin_dealloc;
        TavlinType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        TavlinType.tp_methods = methods;
        // pinned: the constructor's text signature, with an empty body (see
        // the method table); readying puts the empty body in the class's
        // dictionary as __doc__, replaced by None below.
        TavlinType.tp_doc = "Tavlin(gname=\'\')\n--\n\n";
        TavlinType.tp_init = tavlin_init;
        TavlinType.tp_new = tavlin_new;
        if (PyType_Ready(&TavlinType) < 0) {
            // A failed readying can leave the type half made, with parts
            // already released: the next import readies it from scratch.
            forget_type();
            return false;
        }
        // No docstring: instances, which read __doc__ from the class's
        // dictionary, see None as before; the class's own __doc__ comes
        // from tp_doc and is None too.
        if (PyDict_SetItemString(TavlinType.tp_dict, "__doc__", Py_None) < 0) return false;
        PyType_Modified(&TavlinType);
    }
    // The capsule holds the internal method table; its context is the
    // private table for tavlinx, which nothing else reads.
    Ref capsule = Ref::steal(PyCapsule_New(&internal_methods, nullptr, nullptr));
    return capsule && PyCapsule_SetContext(capsule.get(), &contract) == 0 &&
           PyDict_SetItemString(TavlinType.tp_dict, internal_capsule_key, capsule.get()) == 0;
}

// --- the table for tavlinx -----------------------------------------------------
//
// The only copy in the process of the draws, fills and kernel choice:
// tavlinx and numpy's bitgen_t call these.

namespace {

void read_package_seed(double out[6]) {
    for (int k = 0; k < 6; ++k) out[k] = next_seed[k];
}

TavlinObject* stream_of(void* stream) noexcept { return static_cast<TavlinObject*>(stream); }

WordSource* source_of(void* source) noexcept { return static_cast<WordSource*>(source); }

std::uint64_t table_next_uint64(void* source) noexcept {
    WordSource* w = source_of(source);
    return next_word64(w->stream, w->pool);
}
std::uint32_t table_next_uint32(void* source) noexcept {
    WordSource* w = source_of(source);
    return next_word32(w->stream, w->pool);
}
double table_next_double(void* source) noexcept { return next_value(source_of(source)->stream); }
void table_settle(void* stream) noexcept { settle(stream_of(stream)); }
void table_fill_values(void* stream, double* out, std::size_t n) noexcept { fill_values(stream_of(stream), out, n); }

int table_use_kernel(int code) noexcept {
    switch (code) {
        case kernel_code::automatic:
            return arith::use_kernel(arith::Kernel::automatic);
        case kernel_code::portable:
            return arith::use_kernel(arith::Kernel::portable);
        case kernel_code::avx2:
            return arith::use_kernel(arith::Kernel::avx2);
        default:
            return 0;
    }
}

int table_active_kernel() noexcept {
    return arith::active_kernel() == arith::Kernel::avx2 ? kernel_code::avx2 : kernel_code::portable;
}

}  // namespace

Contract contract = {
    contract_version,            // version
    sizeof(Contract),            // size
    capability::all,             // capabilities
    &TavlinType,                 // stream_type
    sizeof(TavlinObject),        // stream_size
    offsetof(TavlinObject, st),  // state_offset
    sizeof(arith::StreamState),  // state_size
    read_package_seed,           // read_package_seed
    RandU01,                     // rand_u01
    table_next_uint64,           // next_uint64
    table_next_uint32,           // next_uint32
    table_next_double,           // next_double
    table_settle,                // settle
    table_fill_values,           // fill_values
    rand_int_from_scaled,        // rand_int_from_scaled
    rand_int_from_object,        // rand_int_from_object
    table_use_kernel,            // use_kernel
    table_active_kernel,         // active_kernel
};

}  // namespace tavlin::streams
