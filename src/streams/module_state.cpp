#include "streams/module_state.hpp"

#include "py/convert.hpp"

namespace tavlin::streams {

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

}  // namespace tavlin::streams
