// Private switches of the fill kernels, for the tests and the benchmark:
// _core._kernel() names the kernel fills use, _core._use_kernel(name)
// forces one ("automatic", "portable" or "avx2") and says whether the CPU
// could run it. The choice is tavlin's, through its table: one for every
// fill in the process, tavlin's look-ahead and tavlinx's arrays alike.
#include <cstring>

#include "py/errors.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::tavlinx {

namespace {

PyObject* kernel_body(PyObject*, PyObject* const*) {
    return PyUnicode_FromString(contract->active_kernel() == streams::kernel_code::avx2 ? "avx2" : "portable");
}

PyObject* use_kernel_body(PyObject*, PyObject* const* args) {
    PyObject* name = args[0];
    if (!PyUnicode_Check(name)) {
        py::raise_format(PyExc_TypeError, "expected a kernel name, got %.200s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return nullptr;
    int k;
    if (std::strcmp(text, "automatic") == 0) {
        k = streams::kernel_code::automatic;
    } else if (std::strcmp(text, "portable") == 0) {
        k = streams::kernel_code::portable;
    } else if (std::strcmp(text, "avx2") == 0) {
        k = streams::kernel_code::avx2;
    } else {
        py::raise_format(PyExc_ValueError, "unknown kernel %R: expected 'automatic', 'portable' or 'avx2'", name);
        return nullptr;
    }
    return PyBool_FromLong(contract->use_kernel(k));
}

constexpr Function kernel{"_kernel", 0, kernel_body};
constexpr Function use_kernel{"_use_kernel", 1, use_kernel_body};

}  // namespace

PyMethodDef kernel_functions[] = {
    method<kernel>(),
    method<use_kernel>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
