// The module definition and its import: single-phase before 3.7,
// multi-phase (create and exec slots) from 3.7 on.
#include <cstdint>

#include "py/errors.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "tavlin/version.hpp"
#include "streams/module_state.hpp"
#include "streams/stream.hpp"
#include "streams/strings.hpp"

namespace tavlin::module {

using py::PendingError;
using py::Ref;

namespace {

// pinned: this module's import messages, warning and refusals, word for word.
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
                            "compiletime version %s of module '%.100s' does not match runtime version %s", built,
                            "tavlin", running_short) == 0;
}

// Looks up one built-in; a missing one reads as the NameError Python gives.
bool bind_builtin(PyObject* builtins, const char* name, Ref& out) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return false;
    out = Ref::steal(PyObject_GetAttr(builtins, key.get()));
    if (!out) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            py::raise_not_defined(key.get());
        }
        return false;
    }
    return true;
}

// The built-ins of the interpreter running the import, bound all together
// or not at all: a failure releases what it had taken and leaves the
// earlier bindings, so that a retried import starts clean.
bool bind_builtins(PyObject* builtins) {
    Ref range, runtime_error, type_error, overflow_error, index_error;
    if (!bind_builtin(builtins, "range", range) || !bind_builtin(builtins, "RuntimeError", runtime_error) ||
        !bind_builtin(builtins, "TypeError", type_error) || !bind_builtin(builtins, "OverflowError", overflow_error) ||
        !bind_builtin(builtins, "IndexError", index_error)) {
        return false;
    }
    streams::Builtins fresh;
    fresh.module = Ref::borrow(builtins).release();
    fresh.range = range.release();
    fresh.RuntimeError = runtime_error.release();
    fresh.TypeError = type_error.release();
    fresh.OverflowError = overflow_error.release();
    fresh.IndexError = index_error.release();
    streams::rebind(fresh);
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
    PyObject* present = PyDict_GetItemWithError(modules, streams::strings.tavlin);
    if (present) return true;
    return !PyErr_Occurred() && PyDict_SetItem(modules, streams::strings.tavlin, module) == 0;
}

// --- lifetimes ---------------------------------------------------------------
//
// What the module keeps between calls (the bound built-ins, its dictionary,
// the interned names, what readying gave the class, the module object, the
// kept print) belongs to the interpreter that imported it and to its
// runtime. Once either has ended, those objects must never be touched
// again, not even to release them: a release reaches into the collector
// lists and the allocator of what has ended. The next import drops them and
// builds everything anew. A new runtime starts the package seed at 12345,
// as a new process would; a new interpreter of the same runtime (from 3.7
// on, once the first one has ended) continues the package seed.
//
// Before 3.7 interpreters share the module while it lives: the entry point
// runs again only in an interpreter that finds no module, which then binds
// its own built-ins and releases those bound before (there, all
// interpreters share one collector).

// Set by the low-level exit hook, which runs once the runtime has ended.
bool runtime_ended = false;
bool exit_hook_set = false;  // in the running runtime
// The package seed starts at 12345 once per runtime, not at every import.
bool package_seed_set = false;

void on_runtime_end() {
    // The interpreter is gone: plain C only.
    runtime_ended = true;
    exit_hook_set = false;
}

void forget_interpreter_records();

// Drops every object the module keeps, unreleased.
void forget_state() {
    streams::forget_runtime_objects();
    streams::forget_strings();
    streams::forget_type();
    streams::reset_print_function(false);
    forget_interpreter_records();
}

// First of every import: a new runtime starts from nothing.
bool enter_runtime() {
    if (runtime_ended) {
        forget_state();
        package_seed_set = false;
        runtime_ended = false;
    }
    if (!exit_hook_set) {
        // Without the hook a later runtime could not tell this one's objects
        // from its own.
        if (Py_AtExit(on_runtime_end) < 0) {
            PyErr_SetString(PyExc_RuntimeError, "tavlin cannot register its exit function (Py_AtExit)");
            return false;
        }
        exit_hook_set = true;
    }
    return true;
}

// Everything import does once the module object exists.
bool initialise(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) return false;
    // Kept while the module's interpreter runs: traceback entries use it as
    // their globals even if the module leaves sys.modules.
    Py_INCREF(dict);
    PyObject* old_globals = streams::traceback_site.globals;
    streams::traceback_site.globals = dict;
    Py_XDECREF(old_globals);

    // The built-ins of the interpreter importing now, which need not be the
    // one that imported first (before 3.7, one that has ended since).
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    if (!store(dict, "__builtins__", builtins.get())) return false;
    if (!streams::make_strings()) return false;
    if (!register_in_sys_modules(module)) return false;
    if (!bind_builtins(builtins.get())) return false;
    streams::reset_print_function(true);
    if (!streams::ready_type()) return false;
    if (!store(dict, "Tavlin", reinterpret_cast<PyObject*>(&streams::TavlinType))) return false;
#if TAVLIN_PY37
    if (!streams::install_pickling()) return false;
#endif
    if (!package_seed_set) {
        for (double& x : streams::next_seed) x = 12345.0;
        package_seed_set = true;
    }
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
    // With the kept name, so that this allocates nothing: it runs when
    // memory has run out, too.
    PyObject* key = streams::strings.tavlin;
    if (key && PyDict_GetItemWithError(modules, key) == module) (void)PyDict_DelItem(modules, key);
    PyErr_Clear();  // the import's own error is the one to report
    PyObject* dict = streams::traceback_site.globals;
    streams::traceback_site.globals = nullptr;
    Py_XDECREF(dict);
    pending.restore();
}

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

#if TAVLIN_PY37

// The module object, kept from its creation until an exec fails or its
// interpreter has ended.
PyObject* created_module = nullptr;
bool initialised = false;
// The interpreter the module belongs to, -1 before the first import.
std::int64_t first_interpreter = -1;

PyInterpreterState* running_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

#if PY_VERSION_HEX >= 0x03080000
// Set when the first interpreter's own dictionary, cleared as it ends,
// releases the capsule put there.
bool first_interpreter_ended = false;

void on_first_interpreter_end(PyObject*) { first_interpreter_ended = true; }

bool watch_first_interpreter() {
    PyObject* dict = PyInterpreterState_GetDict(running_interpreter());
    if (!dict) {
        PyErr_NoMemory();  // it cannot be made; nothing is raised
        return false;
    }
    Ref capsule = Ref::steal(PyCapsule_New(&first_interpreter, "tavlin.interpreter", on_first_interpreter_end));
    // A key of its own, not interned (as PyDict_SetItemString would from
    // 3.12 on), so that it goes with the dictionary.
    Ref key = Ref::steal(capsule ? PyUnicode_FromString("tavlin.interpreter") : nullptr);
    if (!key || PyDict_SetItem(dict, key.get(), capsule.get()) < 0) return false;
    first_interpreter_ended = false;
    return true;
}

bool first_interpreter_gone() { return first_interpreter_ended; }
#else
// 3.7 has no dictionary of an interpreter's own; its identifiers are never
// reused, and all its interpreters share the lock held here.
bool watch_first_interpreter() { return true; }

bool first_interpreter_gone() {
    for (PyInterpreterState* i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i)) {
        if (PyInterpreterState_GetID(i) == first_interpreter) return false;
    }
    return true;
}
#endif

void forget_interpreter_records() {
    created_module = nullptr;
    initialised = false;
    first_interpreter = -1;
}

// Copies one attribute of the ModuleSpec into the module's dictionary; a
// missing one (AttributeError) is fine.
bool copy_import_attribute(PyObject* module_spec, PyObject* dict, const char* from, const char* to, bool skip_none) {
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
    if (!enter_runtime()) return nullptr;
    const std::int64_t id = PyInterpreterState_GetID(running_interpreter());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (first_interpreter != -1 && id != first_interpreter && first_interpreter_gone()) {
        // The first interpreter has ended while the runtime goes on: this
        // one takes over, with a module of its own.
        forget_state();
    }
    if (first_interpreter == -1) {
        if (!watch_first_interpreter()) return nullptr;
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
        streams::add_traceback("init tavlin");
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

void forget_interpreter_records() {}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavlin", nullptr, -1, module_methods, nullptr, nullptr, nullptr, nullptr,
};

#endif

}  // namespace

#if TAVLIN_PY37

PyObject* init() { return PyModuleDef_Init(&module_def); }

#else

PyObject* init() {
    if (!enter_runtime() || !check_version()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tavlin");
        return nullptr;
    }
    if (!initialise(module.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tavlin");
        streams::add_traceback("init tavlin");
        forget(module.get());
        return nullptr;
    }
    return module.release();
}

#endif

}  // namespace tavlin::module

TAVLIN_ENTRY PyInit_tavlin(void) { return tavlin::module::init(); }
