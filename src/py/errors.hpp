// Raising, calling and traceback entries: the one error convention of both
// modules. Functions only: what a module keeps (the built-ins it bound, its
// traceback site) is the module's own.
//
// The raising rule. A message a module gives as its own verdict is raised
// with raise / raise_format, which call the class with the one text as
// Python's `raise cls(text)` does. For tavlin the class is one of the
// built-ins it bound at import (streams/module_state.hpp: RuntimeError,
// TypeError, OverflowError, IndexError), so that replacing a built-in later
// changes nothing; tavlinx binds none and passes PyExc_*. An error that
// stands for one the interpreter itself gives at that point (argument
// counts and keywords, conversions, NameError, SystemError, the import's
// refusals) is set as the interpreter sets it: PyErr_SetString or
// PyErr_Format with PyExc_*, the class never called.
#pragma once

#include "py/python.hpp"

namespace tavlin::py {

// Makes `cls(text)` the pending exception, as a Python `raise` would.
void raise(PyObject* cls, const char* text);
// `cls(text)` for a text object already made.
void raise_with(PyObject* cls, PyObject* text);
// The same with a PyUnicode_FromFormat text.
void raise_format(PyObject* cls, const char* format, ...);

// TypeError "Expected <expected>, got <type of obj>".
void raise_expected(const char* expected, PyObject* obj);
// NameError "name '<name>' is not defined".
void raise_not_defined(PyObject* name);

// Where one module's traceback entries come from: its name as their file,
// its dictionary as their globals, and one empty code object per entry name,
// made on first use and kept, so that a failure path allocates as little as
// it can. A module owns its site; this layer holds none. A fixed table, so
// that nothing here can throw: a module has fewer entry names than slots,
// and a name beyond them gets a code object each time.
struct TracebackSite {
    struct Entry {
        const char* name;
        PyCodeObject* code;
    };
    static constexpr int slots = 64;

    const char* file;
    PyObject* globals = nullptr;  // held while the module's interpreter runs
    Entry entries[slots] = {};
    int count = 0;
};

// Adds an entry named `qualname` to the pending exception's traceback; a
// site without globals adds none. It never replaces or loses the pending
// exception.
void add_traceback(TracebackSite& site, const char* qualname);
// Drops the site's globals and code objects without releasing them: the
// interpreter or runtime they belonged to has ended.
void forget(TracebackSite& site);

// Calls a Python callable; each call counts toward the recursion limit.
PyObject* call(PyObject* func, PyObject* args, PyObject* kwargs = nullptr);
PyObject* call_one(PyObject* func, PyObject* arg);
PyObject* call_none(PyObject* func);

// Holds the pending exception aside while other API calls run.
class PendingError {
  public:
    PendingError() noexcept;
    void restore() noexcept;
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

  private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace tavlin::py
