// RandInt's arithmetic on a drawn value, shared by the stream method and,
// through the contract, by the companion package's integer arrays, so that
// both give the same numbers and the same errors.
#pragma once

#include <cstdint>

#include "arithmetic/rand_int.hpp"
#include "py/python.hpp"

namespace tavlin::streams {

using arith::rand_int_fits;
using arith::rand_int_width;

// i + int(scaled) as a new int, through int() of the float, with its own
// errors (NaN, infinities): for the products that rand_int_fits refuses.
PyObject* rand_int_from_scaled(std::int32_t i, double scaled);

// i + int(n * r) for a value r that a subclass's RandU01 returned: any
// object, so the number protocol decides. A new int, or null.
PyObject* rand_int_from_object(std::int32_t i, double n, PyObject* r);

}  // namespace tavlin::streams
