// Raising, calling and traceback entries: the module's one error convention.
#pragma once

#include "boundary/python.hpp"

namespace tavlin::py {

// Built-ins looked up at import; replacing them later does not affect the
// module. They belong to the interpreter that imported the module: an
// import in another interpreter, once that one has ended, binds its own.
struct Builtins {
    PyObject* module = nullptr;  // the built-ins module itself
    PyObject* range = nullptr;
    PyObject* RuntimeError = nullptr;
    PyObject* TypeError = nullptr;
    PyObject* OverflowError = nullptr;
    PyObject* IndexError = nullptr;
};
extern Builtins bound;

// The module's dictionary: the globals of every traceback entry.
extern PyObject* module_globals;

// Takes over the references in `fresh` and gives up those bound before.
void rebind(const Builtins& fresh);
// Drops the bindings, the module's dictionary and the traceback entries'
// code objects without releasing them: the interpreter or runtime they
// belonged to has ended.
void forget_runtime_objects();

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

// Adds an entry named `qualname` to the pending exception's traceback.
// It never replaces or loses the pending exception.
void add_traceback(const char* qualname);

// Adds the entry and returns the failure result, for `return fail(...)`.
inline PyObject* fail(const char* qualname) {
    add_traceback(qualname);
    return nullptr;
}
inline int fail_status(const char* qualname) {
    add_traceback(qualname);
    return -1;
}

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
