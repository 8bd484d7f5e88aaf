// Private switches of the fill kernels, for the tests and the benchmark:
// _core._kernel() names the kernel fills use, _core._use_kernel(name)
// forces one ("automatic", "portable" or "avx2") and says whether the CPU
// could run it.
#include <cstring>

#include "arithmetic/fill.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::companion {

namespace {

PyObject* kernel(PyObject*, PyObject*) {
    return PyUnicode_FromString(arith::active_kernel() == arith::Kernel::avx2 ? "avx2" : "portable");
}

PyObject* use_kernel(PyObject*, PyObject* name) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "expected a kernel name, got %.200s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return nullptr;
    arith::Kernel k;
    if (std::strcmp(text, "automatic") == 0) {
        k = arith::Kernel::automatic;
    } else if (std::strcmp(text, "portable") == 0) {
        k = arith::Kernel::portable;
    } else if (std::strcmp(text, "avx2") == 0) {
        k = arith::Kernel::avx2;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown kernel %R: expected 'automatic', 'portable' or 'avx2'", name);
        return nullptr;
    }
    return PyBool_FromLong(arith::use_kernel(k));
}

}  // namespace

PyMethodDef kernel_functions[] = {
    {"_kernel", as_method(kernel), METH_NOARGS, nullptr},
    {"_use_kernel", as_method(use_kernel), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::companion
