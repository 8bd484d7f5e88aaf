// The private extension tavlinx._core: module definition and import. Each
// part of the companion package contributes a table of functions.
#include "tavlinx/core.hpp"

#include "boundary/ref.hpp"

namespace tavlin::companion {

using py::Ref;

PyTypeObject* stream_type = nullptr;

streams::TavlinObject* stream_arg(PyObject* obj) {
    if (PyObject_TypeCheck(obj, stream_type)) return streams::as_stream(obj);
    PyErr_Format(PyExc_TypeError, "expected a tavlin.Tavlin stream, got %.200s", Py_TYPE(obj)->tp_name);
    return nullptr;
}

namespace {

// The tables of the parts, added to the module in this order.
PyMethodDef* const tables[] = {
    seeking_functions,
    nullptr,
};

bool bind_stream_type() {
    Ref module = Ref::steal(PyImport_ImportModule("tavlin"));
    Ref type = Ref::steal(module ? PyObject_GetAttrString(module.get(), "Tavlin") : nullptr);
    if (!type) return false;
    if (!PyType_Check(type.get()) ||
        reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize !=
            static_cast<Py_ssize_t>(sizeof(streams::TavlinObject))) {
        PyErr_SetString(PyExc_ImportError, "tavlin.Tavlin is not the stream type this tavlinx was built with");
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
    if (!bind_stream_type()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    for (PyMethodDef* table : tables) {
        if (table && PyModule_AddFunctions(module.get(), table) < 0) return nullptr;
    }
    return module.release();
}

}  // namespace tavlin::companion

TAVLIN_ENTRY PyInit__core(void) { return tavlin::companion::init(); }
