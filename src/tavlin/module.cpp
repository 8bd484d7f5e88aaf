// The module definition and its import: single-phase before 3.7,
// multi-phase (create and exec slots) from 3.7 on.
#include <cstdint>

#include "boundary/errors.hpp"
#include "boundary/python.hpp"
#include "boundary/ref.hpp"
#include "boundary/strings.hpp"
#include "tavlin/version.hpp"
#include "streams/stream.hpp"

namespace tavlin::module {

using py::PendingError;
using py::Ref;

namespace {

// Warns when the running interpreter is not the one the module was built
// for. Major and minor are compared whole: 3.1 is not 3.10, 3.12 is not 3.13.
bool check_version() {
    const char* running = Py_GetVersion();
    if (!version::mismatch(PY_MAJOR_VERSION, PY_MINOR_VERSION, running)) return true;
    char built[version::text_size];
    version::major_minor_text(PY_MAJOR_VERSION, PY_MINOR_VERSION, built);
    char running_short[version::text_size];
    version::running_text(running, running_short);
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %s",
                            built, "tavlin", running_short) == 0;
}

// Looks up one built-in; a missing one reads as the NameError Python gives.
bool bind_builtin(const char* name, PyObject*& out) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return false;
    Ref value = Ref::steal(PyObject_GetAttr(py::bound.module, key.get()));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            py::raise_not_defined(key.get());
        }
        return false;
    }
    out = value.release();
    return true;
}

bool bind_builtins() {
    // Bound all together or not at all, so that a retried import starts clean.
    py::Builtins fresh = py::bound;
    if (!bind_builtin("range", fresh.range) || !bind_builtin("RuntimeError", fresh.RuntimeError) ||
        !bind_builtin("TypeError", fresh.TypeError) ||
        !bind_builtin("OverflowError", fresh.OverflowError) ||
        !bind_builtin("IndexError", fresh.IndexError)) {
        return false;
    }
    py::bound = fresh;
    return true;
}

bool store(PyObject* dict, const char* name, PyObject* value) {
    return value && PyDict_SetItemString(dict, name, value) == 0;
}

bool store_function(PyObject* dict, PyMethodDef* def) {
    Ref module_name = Ref::steal(PyUnicode_FromString("tavlin"));
    if (!module_name) return false;
    Ref function = Ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    return store(dict, def->ml_name, function.get());
}

bool register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = PyDict_GetItemString(modules, "tavlin");
    return present || PyDict_SetItemString(modules, "tavlin", module) == 0;
}

// Everything import does once the module object exists.
bool initialise(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) return false;
    // Kept for the life of the process: traceback entries use it as their
    // globals even if the module leaves sys.modules.
    Py_INCREF(dict);
    Py_XDECREF(py::module_globals);
    py::module_globals = dict;

    if (!py::bound.module) {
        py::bound.module = PyImport_ImportModule("builtins");
        if (!py::bound.module) return false;
    }
    if (!store(dict, "__builtins__", py::bound.module)) return false;
    if (!py::make_strings()) return false;
    if (!register_in_sys_modules(module)) return false;
    if (!bind_builtins()) return false;
    if (!streams::ready_type()) return false;
    if (!store(dict, "Tavlin", reinterpret_cast<PyObject*>(&streams::TavlinType))) return false;
#if TAVLIN_PY37
    if (!streams::install_pickling()) return false;
#endif
    for (double& x : streams::next_seed) x = 12345.0;
    if (!store_function(dict, &streams::set_package_seed_def)) return false;
#if TAVLIN_PY37
    if (!store_function(dict, &streams::unpickle_def)) return false;
#endif
    Ref test = Ref::steal(PyDict_New());
    return store(dict, "__test__", test.get());
}

// A failed import leaves nothing behind that a retry would trip over: no
// half-made module in sys.modules, no globals of a released module.
void forget(PyObject* module) {
    PendingError pending;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "tavlin") == module && PyDict_DelItemString(modules, "tavlin") < 0) {
        PyErr_Clear();
    }
    PyObject* dict = py::module_globals;
    py::module_globals = nullptr;
    Py_XDECREF(dict);
    pending.restore();
}

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

#if TAVLIN_PY37

// The module object, kept from its creation until an exec fails.
PyObject* created_module = nullptr;
bool initialised = false;

std::int64_t running_interpreter_id() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

// Copies one attribute of the ModuleSpec into the module's dictionary; a
// missing one (AttributeError) is fine.
bool copy_import_attribute(PyObject* module_spec, PyObject* dict, const char* from, const char* to,
                           bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(module_spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* create_module(PyObject* module_spec, PyModuleDef*) {
    static std::int64_t first_interpreter = -1;
    const std::int64_t id = running_interpreter_id();
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (first_interpreter == -1) {
        first_interpreter = id;
    } else if (id != first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (created_module) {
        Py_INCREF(created_module);
        return created_module;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!dict || !copy_import_attribute(module_spec, dict, "loader", "__loader__", false) ||
        !copy_import_attribute(module_spec, dict, "origin", "__file__", false) ||
        !copy_import_attribute(module_spec, dict, "parent", "__package__", false) ||
        !copy_import_attribute(module_spec, dict, "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    created_module = Ref::borrow(module.get()).release();
    return module.release();
}

int exec_module(PyObject* module) {
    if (initialised) {
        if (module == created_module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'tavlin' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (!check_version() || !initialise(module)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tavlin");
        py::add_traceback("init tavlin");
        forget(module);
        // The next import starts again from a new module object.
        PyObject* stale = created_module;
        created_module = nullptr;
        Py_XDECREF(stale);
        return -1;
    }
    initialised = true;
    return 0;
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavlin", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

#else  // before 3.7: single-phase

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavlin", nullptr, -1, module_methods, nullptr, nullptr, nullptr, nullptr,
};

#endif

}  // namespace

#if TAVLIN_PY37

PyObject* init() { return PyModuleDef_Init(&module_def); }

#else

PyObject* init() {
    if (!check_version()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tavlin");
        return nullptr;
    }
    if (!initialise(module.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tavlin");
        py::add_traceback("init tavlin");
        forget(module.get());
        return nullptr;
    }
    return module.release();
}

#endif

}  // namespace tavlin::module

TAVLIN_ENTRY PyInit_tavlin(void) { return tavlin::module::init(); }
