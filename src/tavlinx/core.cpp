// The private extension tavlinx._core: module definition and import. Each
// part of the companion package contributes a table of functions.
#include "tavlinx/core.hpp"

#include <cstddef>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tavlin::tavlinx {

using py::Ref;

const streams::Contract* contract = nullptr;
PyTypeObject* stream_type = nullptr;

PyCFunction own_rand_u01 = nullptr;

PyObject* find_rand_u01(PyObject* obj, bool& own) {
    PyObject* method = PyObject_GetAttrString(obj, "RandU01");
    own = method && PyCFunction_Check(method) && PyCFunction_GetSelf(method) == obj &&
          PyCFunction_GetFunction(method) == own_rand_u01;
    return method;
}

bool check_count(const Function& f, Py_ssize_t nargs) {
    if (nargs == f.count) return true;
    PyErr_Format(PyExc_TypeError, "%.200s expected %zd argument%s, got %zd", f.name, f.count, f.count == 1 ? "" : "s",
                 nargs);
    return false;
}

namespace {

// The tables of the parts, added to the module in this order.
PyMethodDef* const tables[] = {
    kernel_functions, array_functions, bitgen_functions, random_functions, seeking_functions, replicate_functions,
};

constexpr const char* other_build = "tavlin and tavlinx come from different builds; install both from one";

// The table tavlin publishes for tavlinx, checked before anything of it is
// used: its version and size first (the two entries every version keeps
// in place), then the stream layout this tavlinx was compiled with.
bool bind_contract() {
    Ref module = Ref::steal(PyImport_ImportModule("tavlin"));
    Ref type = Ref::steal(module ? PyObject_GetAttrString(module.get(), "Tavlin") : nullptr);
    if (!type) return false;
    Ref capsule = Ref::steal(PyObject_GetAttrString(type.get(), streams::internal_capsule_key));
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
    }
    void* context =
        capsule && PyCapsule_IsValid(capsule.get(), nullptr) ? PyCapsule_GetContext(capsule.get()) : nullptr;
    if (!context) {
        if (PyErr_Occurred()) return false;
        py::raise_format(PyExc_ImportError, "tavlin offers no private table for tavlinx: %s", other_build);
        return false;
    }
    const auto* table = static_cast<const streams::Contract*>(context);
    if (table->version != streams::contract_version) {
        py::raise_format(PyExc_ImportError,
                         "tavlinx needs version %u of tavlin's private table, and this tavlin offers version %u: %s",
                         static_cast<unsigned>(streams::contract_version), static_cast<unsigned>(table->version),
                         other_build);
        return false;
    }
    if (table->size != sizeof(streams::Contract)) {
        py::raise_format(
            PyExc_ImportError, "tavlinx needs a private table of %u bytes from tavlin, and this tavlin's has %u: %s",
            static_cast<unsigned>(sizeof(streams::Contract)), static_cast<unsigned>(table->size), other_build);
        return false;
    }
    if (!table->stream_type || table->stream_size != sizeof(streams::TavlinObject) ||
        table->state_offset != offsetof(streams::TavlinObject, st) || table->state_size != sizeof(arith::StreamState)) {
        py::raise_format(PyExc_ImportError, "tavlin's streams are not laid out as this tavlinx expects: %s",
                         other_build);
        return false;
    }
    if (!contract) {
        // Kept for the life of the process, as tavlin keeps the class.
        Py_INCREF(reinterpret_cast<PyObject*>(table->stream_type));
        contract = table;
        stream_type = table->stream_type;
        own_rand_u01 = table->rand_u01;
    }
    return true;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavlinx._core", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* init() {
    if (!bind_contract()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    for (PyMethodDef* table : tables) {
        if (table && PyModule_AddFunctions(module.get(), table) < 0) return nullptr;
    }
    if (!add_random_base(module.get())) return nullptr;
    return module.release();
}

}  // namespace tavlin::tavlinx

TAVLIN_ENTRY PyInit__core(void) { return tavlin::tavlinx::init(); }
