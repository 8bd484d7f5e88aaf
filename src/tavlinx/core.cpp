// The private extension tavlinx._core: module definition and import. Each
// part of the companion package contributes a table of functions.
#include "tavlinx/core.hpp"

#include "boundary/errors.hpp"
#include "boundary/ref.hpp"

namespace tavlin::companion {

using py::Ref;

PyTypeObject* stream_type = nullptr;

streams::TavlinObject* stream_arg(PyObject* obj) {
    if (PyObject_TypeCheck(obj, stream_type)) return streams::as_stream(obj);
    py::raise_format(PyExc_TypeError, "expected a tavlin.Tavlin stream, got %.200s", Py_TYPE(obj)->tp_name);
    return nullptr;
}

// The C function behind tavlin.Tavlin.RandU01, found at import.
static PyCFunction own_rand_u01 = nullptr;

PyObject* find_rand_u01(PyObject* obj, bool& own) {
    PyObject* method = PyObject_GetAttrString(obj, "RandU01");
    own = method && PyCFunction_Check(method) && PyCFunction_GetSelf(method) == obj &&
          PyCFunction_GetFunction(method) == own_rand_u01;
    return method;
}

bool to_count(PyObject* obj, std::size_t item_size, Py_ssize_t& out) {
    if (!PyIndex_Check(obj)) {
        py::raise_format(PyExc_TypeError, "n must be an integer, got %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && n < 0)) {
        py::raise_format(PyExc_ValueError, "n must not be negative, got %S", index.get());
        return false;
    }
    if (overflow > 0 || static_cast<unsigned long long>(n) > static_cast<std::size_t>(PY_SSIZE_T_MAX) / item_size) {
        py::raise_format(PyExc_MemoryError, "cannot allocate %S values of %zu bytes", index.get(), item_size);
        return false;
    }
    out = static_cast<Py_ssize_t>(n);
    return true;
}

namespace {

// The function behind the method, taken from a stream that is allocated
// but never constructed, so that the package seed does not move.
bool find_own_rand_u01() {
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref probe = Ref::steal(empty ? stream_type->tp_new(stream_type, empty.get(), nullptr) : nullptr);
    Ref method = Ref::steal(probe ? PyObject_GetAttrString(probe.get(), "RandU01") : nullptr);
    if (!method) return false;
    if (!PyCFunction_Check(method.get())) {
        py::raise(PyExc_ImportError, "tavlin.Tavlin.RandU01 is not the built-in method tavlinx expects");
        return false;
    }
    own_rand_u01 = PyCFunction_GetFunction(method.get());
    return true;
}

// The tables of the parts, added to the module in this order.
PyMethodDef* const tables[] = {
    kernel_functions,
    array_functions,
    bitgen_functions,
    random_functions,
    seeking_functions,
};

bool bind_stream_type() {
    Ref module = Ref::steal(PyImport_ImportModule("tavlin"));
    Ref type = Ref::steal(module ? PyObject_GetAttrString(module.get(), "Tavlin") : nullptr);
    if (!type) return false;
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize !=
            static_cast<Py_ssize_t>(sizeof(streams::TavlinObject))) {
        py::raise(PyExc_ImportError, "tavlin.Tavlin is not the stream type this tavlinx was built with");
        return false;
    }
    if (!stream_type) stream_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavlinx._core", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* init() {
    if (!bind_stream_type() || !find_own_rand_u01()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    for (PyMethodDef* table : tables) {
        if (table && PyModule_AddFunctions(module.get(), table) < 0) return nullptr;
    }
    if (!add_random_base(module.get())) return nullptr;
    return module.release();
}

}  // namespace tavlin::companion

TAVLIN_ENTRY PyInit__core(void) { return tavlin::companion::init(); }
