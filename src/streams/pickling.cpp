// Pickling: the reduce value, the set-state step and the restore function.
#include "streams/stream.hpp"

#if TAVLIN_PY37

#include <cstdint>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "streams/draws.hpp"
#include "streams/module_state.hpp"
#include "streams/strings.hpp"

namespace tavlin::streams {

using py::PendingError;
using py::Ref;

namespace {

// pinned: the tag (arith::layout_tag), the reduce value and the state
// tuple's order are the pickle format.
PyObject* vector_list(const arith::Vector& v) {
    Ref list = Ref::steal(PyList_New(6));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0; k < 6; ++k) {
        PyObject* x = PyFloat_FromDouble(v[k]);
        if (!x) return nullptr;
        PyList_SET_ITEM(list.get(), k, x);
    }
    return list.release();
}

// Entries in the alphabetical order of the field names. Each is made
// before the tuple, so that a failure part-way releases what was made.
PyObject* state_tuple(TavlinObject* s) {
    settle(s);
    Ref entries[6] = {Ref::steal(PyLong_FromLong(s->st.Anti)),    Ref::steal(vector_list(s->st.Bg)),
                      Ref::steal(vector_list(s->st.Cg)),          Ref::steal(vector_list(s->st.Ig)),
                      Ref::steal(PyLong_FromLong(s->st.IncPrec)), Ref::borrow(s->name)};
    for (const Ref& entry : entries) {
        if (!entry) return nullptr;
    }
    Ref tuple = Ref::steal(PyTuple_New(6));
    if (!tuple) return nullptr;
    for (Py_ssize_t k = 0; k < 6; ++k) PyTuple_SET_ITEM(tuple.get(), k, entries[k].release());
    return tuple.release();
}

// The object's __dict__, or a null Ref (no error) when it has none. Only
// AttributeError means none; any other failure of the lookup (an
// interrupt, exhausted memory) is passed on.
bool instance_dict(PyObject* self, Ref& out) {
    // The class itself has no instance dictionary, and nothing can add one:
    // the lookup could only raise AttributeError.
    if (Py_TYPE(self) == &TavlinType) {
        out = Ref();
        return true;
    }
    out = Ref::steal(PyObject_GetAttr(self, strings.dict));
    if (out) return true;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// The restore function as the module holds it now, else a built-in of
// that name.
PyObject* lookup_restore_function() {
    PyObject* found = PyDict_GetItemWithError(module_globals(), strings.unpickle);
    if (found) {
        Py_INCREF(found);
        return found;
    }
    if (PyErr_Occurred()) return nullptr;
    found = PyObject_GetAttr(bound.module, strings.unpickle);
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        py::raise_not_defined(strings.unpickle);
    }
    return found;
}

// Every entry is converted and checked, in index order, before any field
// changes; a failed dictionary lookup or update puts the fields back. Each
// conversion may run user code, which may even touch this stream.
bool set_state(TavlinObject* s, PyObject* state) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(state);
    if (size < 6) {
        py::raise(bound.IndexError, "tuple index out of range");
        return false;
    }
    // The entries are held by references of their own before the first
    // conversion runs user code.
    Ref entry[7];
    for (Py_ssize_t k = 0; k < 7 && k < size; ++k) entry[k] = Ref::borrow(PyTuple_GET_ITEM(state, k));
    std::int32_t anti, incprec;
    arith::Vector bg, cg, ig;
    if (!py::to_int32(entry[0].get(), anti) || !to_vector(entry[1].get(), bg, 6) || !to_vector(entry[2].get(), cg, 6) ||
        !to_vector(entry[3].get(), ig, 6) || !py::to_int32(entry[4].get(), incprec)) {
        return false;
    }
    PyObject* name = entry[5].get();
    if (!py::check_exact_or_none(name, &PyUnicode_Type, "str")) return false;

    // Settled first, so that the copy stands on its own whatever a failing
    // update below draws from this stream.
    settle(s);
    const arith::StreamState old = s->st;
    Ref old_name = Ref::borrow(s->name);
    arith::place(s->st, ig, bg, cg);
    s->st.Anti = anti;
    s->st.IncPrec = incprec;
    set_name(s, name);
    if (size <= 6) return true;

    Ref dict;
    if (instance_dict(reinterpret_cast<PyObject*>(s), dict)) {
        if (!dict) return true;
        Ref update = Ref::steal(PyObject_GetAttr(dict.get(), strings.update));
        Ref done = Ref::steal(update ? py::call_one(update.get(), entry[6].get()) : nullptr);
        if (done) return true;
    }
    s->st = old;
    set_name(s, old_name.get());
    return false;
}

bool set_state_step(TavlinObject* s, PyObject* state) {
    if (set_state(s, state)) return true;
    add_traceback("tavlin.__pyx_unpickle_Tavlin__set_state");
    return false;
}

bool is_exact_tuple_or_none(PyObject* state) {
    if (state == Py_None || PyTuple_CheckExact(state)) return true;
    py::raise_expected("tuple", state);
    return false;
}

// The pickle module's PickleError, imported anew each time it is needed.
PyObject* import_pickle_error() {
    Ref fromlist = Ref::steal(PyTuple_Pack(1, strings.PickleError));
    if (!fromlist) return nullptr;
    Ref pickle =
        Ref::steal(PyImport_ImportModuleLevelObject(strings.pickle, module_globals(), nullptr, fromlist.get(), 0));
    if (!pickle) return nullptr;
    PyObject* cls = PyObject_GetAttr(pickle.get(), strings.PickleError);
    if (!cls && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", strings.PickleError);
    }
    return cls;
}

void raise_checksum_mismatch(std::int64_t checksum) {
    Ref cls = Ref::steal(import_pickle_error());
    if (!cls) return;
    py::raise_format(cls.get(), "Incompatible checksums (%lld vs 0x%x = (_Anti, _Bg, _Cg, _Ig, _IncPrec, _name))",
                     static_cast<long long>(checksum), static_cast<int>(arith::layout_tag));
}

PyObject* restore(PyObject* type, PyObject* checksum_obj, PyObject* state) {
    std::int64_t checksum;
    if (!py::to_int64(checksum_obj, checksum)) return nullptr;
    if (checksum != arith::layout_tag) {
        raise_checksum_mismatch(checksum);
        return nullptr;
    }
    Ref new_ = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&TavlinType), strings.new_));
    Ref result = Ref::steal(new_ ? py::call_one(new_.get(), type) : nullptr);
    if (!result) return nullptr;
    if (state == Py_None) return result.release();
    if (!is_exact_tuple_or_none(state)) return nullptr;
    // __new__ of a foreign type can hand back anything; only a stream takes
    // a state.
    if (!PyObject_TypeCheck(result.get(), &TavlinType)) {
        py::raise_expected("Tavlin", result.get());
        return nullptr;
    }
    if (!set_state_step(as_stream(result.get()), state)) {
        // The half-made instance goes with the exception held aside: the
        // interpreter's release of a subclass instance can clear a pending
        // exception when an allocation fails there (3.14's debug build
        // stops on it).
        py::PendingError pending;
        result = Ref();
        pending.restore();
        return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* reduce(PyObject* self, PyObject*) {
    TavlinObject* s = as_stream(self);
    Ref state = Ref::steal(state_tuple(s));
    if (!state) return fail("tavlin.Tavlin.__reduce__");
    Ref dict;
    if (!instance_dict(self, dict)) return fail("tavlin.Tavlin.__reduce__");
    // The name as the state tuple holds it: the lookup may have run user
    // code that renamed the stream.
    const bool separate = (dict && dict.get() != Py_None) || PyTuple_GET_ITEM(state.get(), 5) != Py_None;
    if (dict && dict.get() != Py_None) {
        state =
            Ref::steal(Py_BuildValue("(OOOOOOO)", PyTuple_GET_ITEM(state.get(), 0), PyTuple_GET_ITEM(state.get(), 1),
                                     PyTuple_GET_ITEM(state.get(), 2), PyTuple_GET_ITEM(state.get(), 3),
                                     PyTuple_GET_ITEM(state.get(), 4), PyTuple_GET_ITEM(state.get(), 5), dict.get()));
        if (!state) return fail("tavlin.Tavlin.__reduce__");
    }
    Ref function = Ref::steal(lookup_restore_function());
    if (!function) return fail("tavlin.Tavlin.__reduce__");
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    PyObject* result = separate
                           ? Py_BuildValue("(O(OOO)O)", function.get(), cls, strings.layout_tag, Py_None, state.get())
                           : Py_BuildValue("(O(OOO))", function.get(), cls, strings.layout_tag, state.get());
    return result ? result : fail("tavlin.Tavlin.__reduce__");
}

PyObject* setstate(PyObject* self, PyObject* state) {
    if (!is_exact_tuple_or_none(state) || !set_state_step(as_stream(self), state)) {
        return fail("tavlin.Tavlin.__setstate__");
    }
    Py_RETURN_NONE;
}

PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* keys[3] = {strings.pyx_type, strings.pyx_checksum, strings.pyx_state};
    const py::Signature sig{"__pyx_unpickle_Tavlin", keys, 3, 3};
    Ref values[3];
    if (!py::parse_fastcall(sig, args, nargs, kwnames, values)) return fail("tavlin.__pyx_unpickle_Tavlin");
    PyObject* result = restore(values[0].get(), values[1].get(), values[2].get());
    return result ? result : fail("tavlin.__pyx_unpickle_Tavlin");
}

// pinned: the text signature, with an empty body so that __doc__ is None.
PyMethodDef unpickle_def = {"__pyx_unpickle_Tavlin", as_method(unpickle), METH_FASTCALL | METH_KEYWORDS,
                            "__pyx_unpickle_Tavlin(__pyx_type, __pyx_checksum, __pyx_state)\n--\n\n"};

namespace {

// True when the class answers `name` exactly as object does (or, with
// `absent_ok`, not at all).
int same_as_object(PyObject* name, bool absent_ok) {
    Ref ours = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&TavlinType), name));
    if (!ours) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return absent_ok ? 1 : 0;
    }
    Ref objects = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name));
    if (!objects) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    return ours.get() == objects.get() ? 1 : 0;
}

// The method registered under `internal`, or a null Ref (no error) when an
// earlier import has moved it already.
bool internal_method(PyObject* dict, PyObject* internal, Ref& out) {
    out = Ref::borrow(PyDict_GetItemWithError(dict, internal));
    return out || !PyErr_Occurred();
}

}  // namespace

// All or nothing: every check and every store that can fail comes before
// the internal names go, and a failed store takes back the one before it,
// so that a retried import finds the class either untouched or done.
bool install_pickling() {
    PyObject* dict = TavlinType.tp_dict;
    Ref reduce_method, setstate_method;
    if (!internal_method(dict, strings.reduce_internal, reduce_method) ||
        !internal_method(dict, strings.setstate_internal, setstate_method)) {
        return false;
    }
    // Moved by an earlier import, which did all there was to do.
    if (!reduce_method) return true;
    if (!setstate_method) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", TavlinType.tp_name);
        return false;
    }

    // object offers __getstate__ from 3.11 on; only a class's own counts.
    const int getstate = same_as_object(strings.getstate, true);
    const int reduce_ex = same_as_object(strings.reduce_ex, false);
    const int reduce_ = same_as_object(strings.reduce, false);
    if (getstate < 0 || reduce_ex < 0 || reduce_ < 0) return false;
    if (!(getstate && reduce_ex && reduce_)) {
        PyType_Modified(&TavlinType);
        return true;
    }
    bool has_setstate = true;
    {
        Ref existing = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&TavlinType), strings.setstate));
        if (!existing) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            has_setstate = false;
        }
    }
    if (PyDict_SetItem(dict, strings.reduce, reduce_method.get()) < 0) return false;
    if (!has_setstate && PyDict_SetItem(dict, strings.setstate, setstate_method.get()) < 0) {
        PendingError pending;
        if (PyDict_DelItem(dict, strings.reduce) < 0) PyErr_Clear();
        pending.restore();
        PyType_Modified(&TavlinType);
        return false;
    }
    // Deleting a key that is there allocates nothing and cannot fail.
    if (PyDict_DelItem(dict, strings.reduce_internal) < 0 ||
        (!has_setstate && PyDict_DelItem(dict, strings.setstate_internal) < 0)) {
        PyType_Modified(&TavlinType);
        return false;
    }
    PyType_Modified(&TavlinType);
    return true;
}

}  // namespace tavlin::streams

#endif
