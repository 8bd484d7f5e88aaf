// RandInt's arithmetic on a drawn value.
#include "streams/rand_int.hpp"

#include "py/ref.hpp"

namespace tavlin::streams {

using py::Ref;

// i + whole, for a new reference `whole` (null passes a failure on).
static PyObject* offset(std::int32_t i, PyObject* whole_ref) {
    Ref whole = Ref::steal(whole_ref);
    Ref low = Ref::steal(whole ? PyLong_FromLong(i) : nullptr);
    return low ? PyNumber_Add(low.get(), whole.get()) : nullptr;
}

PyObject* rand_int_from_scaled(std::int32_t i, double scaled) { return offset(i, PyLong_FromDouble(scaled)); }

PyObject* rand_int_from_object(std::int32_t i, double n, PyObject* r) {
    Ref factor = Ref::steal(PyFloat_FromDouble(n));
    if (!factor) return nullptr;
    Ref product = Ref::steal(PyNumber_Multiply(factor.get(), r));
    return product ? offset(i, PyNumber_Long(product.get())) : nullptr;
}

}  // namespace tavlin::streams
