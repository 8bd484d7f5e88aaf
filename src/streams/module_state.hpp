// What the tavlin module keeps between calls besides its names and texts
// (strings.hpp): the built-ins bound at import, its traceback site, and the
// conversions and reports that use them. All of it belongs to the
// interpreter that imported the module and to its runtime (see
// tavlin/README.md); the boundary layer holds none of it and tavlinx links
// none of it.
#pragma once

#include "py/errors.hpp"
#include "py/python.hpp"

namespace tavlin::streams {

// Built-ins looked up at import; replacing them later does not affect the
// module. They belong to the interpreter that imported the module: an
// import in another interpreter, once that one has ended, binds its own.
// The raising rule (py/errors.hpp): tavlin's own messages go through
// these classes.
struct Builtins {
    PyObject* module = nullptr;  // the built-ins module itself
    PyObject* range = nullptr;
    PyObject* RuntimeError = nullptr;
    PyObject* TypeError = nullptr;
    PyObject* OverflowError = nullptr;
    PyObject* IndexError = nullptr;
};
extern Builtins bound;

// Takes over the references in `fresh` and gives up those bound before.
void rebind(const Builtins& fresh);

// "tavlin" as the file of every entry, the module's dictionary as their
// globals: kept while the module's interpreter runs, even if the module
// leaves sys.modules.
extern py::TracebackSite traceback_site;
inline PyObject* module_globals() { return traceback_site.globals; }

// Adds tavlin's entry named `qualname` to the pending exception.
inline void add_traceback(const char* qualname) { py::add_traceback(traceback_site, qualname); }
// Adds the entry and returns the failure result, for `return fail(...)`.
inline PyObject* fail(const char* qualname) {
    add_traceback(qualname);
    return nullptr;
}
inline int fail_status(const char* qualname) {
    add_traceback(qualname);
    return -1;
}

// The length-checked vector conversion with the bound classes, adding its
// own entry on failure.
bool to_vector(PyObject* obj, double* dest, Py_ssize_t n);

// Drops the bindings and the traceback site without releasing them: the
// interpreter or runtime they belonged to has ended.
void forget_runtime_objects();

}  // namespace tavlin::streams
