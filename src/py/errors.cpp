/*
 * Raises Python exceptions, calls Python callables and adds named entries to tracebacks. Texts
 * given to raise and raise_format become string objects for raise_with, which makes the exception
 * instance through call_one and call; the "Expected" and "not defined" helpers set theirs
 * directly. add_traceback parks the pending exception in a PendingError while code_for finds or
 * makes a code object in the site's table, then restores it before attaching the entry.
 */
#include "py/errors.hpp"

#include <cstdarg>
#include <cstring>

#include "py/ref.hpp"

namespace tavlin::py {

PendingError::PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
}

// The interpreter takes over the held references, so the members are nulled to keep the destructor
// from releasing them again. If nothing was pending at construction, this clears whatever error is
// set now.
void PendingError::restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
    exc_ = nullptr;
#else
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
#endif
}

PendingError::~PendingError() {
#if PY_VERSION_HEX >= 0x030C0000
    Py_XDECREF(exc_);
#else
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
#endif
}

void raise_with(PyObject* cls, PyObject* text) {
    Ref exc = Ref::steal(call_one(cls, text));
    if (!exc) return;
    if (!PyExceptionInstance_Check(exc.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    // The type comes from the instance, not from cls: if calling cls yields an instance of another
    // exception class, that class is raised.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

void raise(PyObject* cls, const char* text) {
    Ref str = Ref::steal(PyUnicode_FromString(text));
    if (str) raise_with(cls, str.get());
}

void raise_format(PyObject* cls, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Ref str = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (str) raise_with(cls, str.get());
}

// pinned: the two texts below, and call()'s recursion text and SystemError.
void raise_expected(const char* expected, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", expected, Py_TYPE(obj)->tp_name);
}

void raise_not_defined(PyObject* name) { PyErr_Format(PyExc_NameError, "name '%U' is not defined", name); }

namespace {

// A new reference.
PyCodeObject* code_for(TracebackSite& site, const char* qualname) {
    for (int i = 0; i < site.count; ++i) {
        const TracebackSite::Entry& e = site.entries[i];
        if (e.name == qualname || std::strcmp(e.name, qualname) == 0) {
            Py_INCREF(e.code);
            return e.code;
        }
    }
    PyCodeObject* code = PyCode_NewEmpty(site.file, qualname, 1);
    if (code && site.count < TracebackSite::slots) {
        // This extra reference belongs to the table; the first goes to the caller. The name is
        // kept as a pointer, not copied, so its text must outlive the site.
        Py_INCREF(code);
        site.entries[site.count++] = {qualname, code};
    }
    return code;
}

}  // namespace

void forget(TracebackSite& site) {
    site.globals = nullptr;
    // A zero count hides the old entries from code_for, and new names overwrite them from slot 0.
    site.count = 0;
}

void add_traceback(TracebackSite& site, const char* qualname) {
    if (!site.globals || !PyErr_Occurred()) return;
    // The frame must be made with no exception pending, or 3.8 and newer drop
    // the entry; whatever fails here is dropped so the original error wins.
    PendingError pending;
    PyCodeObject* code = code_for(site, qualname);
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, site.globals, nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) PyErr_Clear();
    pending.restore();
    if (frame) {
        // Extends the traceback of the pending exception, so restore() has to come first.
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

PyObject* call(PyObject* func, PyObject* args, PyObject* kwargs) {
    ternaryfunc tp_call = Py_TYPE(func)->tp_call;
    if (!tp_call) return PyObject_Call(func, args, kwargs);  // raises "not callable"
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = tp_call(func, args, kwargs);
    Py_LeaveRecursiveCall();
    // Callers take null to mean an exception is pending, so a callable that returns null without
    // setting one gets a SystemError here.
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return result;
}

PyObject* call_one(PyObject* func, PyObject* arg) {
    Ref args = Ref::steal(PyTuple_Pack(1, arg));
    return args ? call(func, args.get()) : nullptr;
}

PyObject* call_none(PyObject* func) {
    Ref args = Ref::steal(PyTuple_New(0));
    return args ? call(func, args.get()) : nullptr;
}

}  // namespace tavlin::py
