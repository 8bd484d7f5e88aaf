// The private extension tavlinx._core: module definition and import, in
// two phases with module state, so that every interpreter and every
// runtime that imports it gets a module of its own. Each part of the
// companion package contributes a table of functions.
#include "tavlinx/core.hpp"

#include <cstddef>
#include <cstdint>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tavlin::tavlinx {

using py::Ref;

const streams::Contract* contract = nullptr;

void fill_values(streams::TavlinObject* s, double* out, std::size_t n) noexcept { contract->fill_values(s, out, n); }

PyObject* rand_int_from_scaled(std::int32_t i, double scaled) { return contract->rand_int_from_scaled(i, scaled); }

PyObject* rand_int_from_object(std::int32_t i, double n, PyObject* r) {
    return contract->rand_int_from_object(i, n, r);
}

PyObject* find_rand_u01(PyObject* obj, bool& own) {
    PyObject* method = PyObject_GetAttrString(obj, "RandU01");
    own = method && PyCFunction_Check(method) && PyCFunction_GetSelf(method) == obj &&
          PyCFunction_GetFunction(method) == contract->rand_u01;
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
// in place), then the groups of entries and the stream layout this tavlinx
// was compiled with. A larger table is a later tavlin's, with entries
// appended that this tavlinx does not know.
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
    if (table->size < sizeof(streams::Contract)) {
        py::raise_format(
            PyExc_ImportError, "tavlinx needs a private table of %u bytes from tavlin, and this tavlin's has %u: %s",
            static_cast<unsigned>(sizeof(streams::Contract)), static_cast<unsigned>(table->size), other_build);
        return false;
    }
    constexpr std::uint64_t needed = streams::capability::all;
    if ((table->capabilities & needed) != needed) {
        py::raise_format(PyExc_ImportError,
                         "tavlinx needs capabilities %llu of tavlin's private table, and this tavlin offers %llu: %s",
                         static_cast<unsigned long long>(needed), static_cast<unsigned long long>(table->capabilities),
                         other_build);
        return false;
    }
    if (!table->stream_type || table->stream_size != sizeof(streams::TavlinObject) ||
        table->state_offset != offsetof(streams::TavlinObject, st) || table->state_size != sizeof(arith::StreamState)) {
        py::raise_format(PyExc_ImportError, "tavlin's streams are not laid out as this tavlinx expects: %s",
                         other_build);
        return false;
    }
    // The same table at every import of the process.
    contract = table;
    return true;
}

State* state_if_any(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

int exec_module(PyObject* module) {
    State* state = state_if_any(module);
    if (!state || !bind_contract()) return -1;
    // Once per module, should its exec run again.
    if (!state->orders.order[0] && !make_orders(state->orders)) return -1;
    for (PyMethodDef* table : tables) {
        if (table && PyModule_AddFunctions(module, table) < 0) return -1;
    }
    return add_random_base(module) ? 0 : -1;
}

// Before 3.9 the interpreter calls these also for a module whose exec never
// ran, which has no state.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    if (State* state = state_if_any(module)) return visit_orders(state->orders, visit, arg);
    return 0;
}

int clear_module(PyObject* module) {
    if (State* state = state_if_any(module)) clear_orders(state->orders);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavlinx._core", nullptr,      sizeof(State), nullptr,
    module_slots,          traverse_module, clear_module, free_module,
};

}  // namespace

}  // namespace tavlin::tavlinx

TAVLIN_ENTRY PyInit__core(void) { return PyModuleDef_Init(&tavlin::tavlinx::module_def); }
