#include "streams/module_state.hpp"

#include "boundary/convert.hpp"
#include "boundary/ref.hpp"

namespace tavlin::streams {

using py::Ref;

Builtins bound;
py::TracebackSite traceback_site{"tavlin"};

void rebind(const Builtins& fresh) {
    const Builtins old = bound;
    bound = fresh;
    // Last: a release may run arbitrary code.
    Py_XDECREF(old.module);
    Py_XDECREF(old.range);
    Py_XDECREF(old.RuntimeError);
    Py_XDECREF(old.TypeError);
    Py_XDECREF(old.OverflowError);
    Py_XDECREF(old.IndexError);
}

void forget_runtime_objects() {
    bound = Builtins();
    py::forget(traceback_site);
}

// pinned: the traceback entries' names, such as "tavlin._ToVector", are what tracebacks show.
bool to_vector(PyObject* obj, double* dest, Py_ssize_t n) {
    const py::VectorErrors classes{bound.TypeError, bound.OverflowError, bound.IndexError};
    if (py::to_vector(obj, dest, n, classes)) return true;
    add_traceback("tavlin._ToVector");
    return false;
}

void report_zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
#if PY_VERSION_HEX >= 0x030C0000
    // Printed once in full with its traceback, then handed to the hook.
    PyObject* exc = PyErr_GetRaisedException();
    Py_XINCREF(exc);
    PyErr_SetRaisedException(exc);
    PyErr_PrintEx(0);
    PyErr_SetRaisedException(exc);
#elif TAVLIN_PY37
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, tb);
#endif
    Ref context = Ref::steal(PyUnicode_FromString("tavlin._MultModM"));
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

}  // namespace tavlin::streams
