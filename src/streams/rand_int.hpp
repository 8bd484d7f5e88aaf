// RandInt's arithmetic on a drawn value, shared by the stream method and by
// the companion package's integer arrays, so that both give the same
// numbers and the same errors.
#pragma once

#include <cmath>
#include <cstdint>

#include "py/python.hpp"

namespace tavlin::streams {

// The factor of [i, j]: j - i in 64 bits, so that every pair of 32-bit
// bounds has one, plus 1.
inline double rand_int_width(std::int32_t i, std::int32_t j) noexcept {
    return static_cast<double>(std::int64_t{j} - std::int64_t{i}) + 1.0;
}

// True when i + int(scaled) can be formed in long long: the truncation is
// then exact and safe (below 2^62).
inline bool rand_int_fits(double scaled) noexcept { return std::fabs(scaled) < 4611686018427387904.0; }

// i + int(scaled) as a new int, through int() of the float, with its own
// errors (NaN, infinities): for the products that rand_int_fits refuses.
PyObject* rand_int_from_scaled(std::int32_t i, double scaled);

// i + int(n * r) for a value r that a subclass's RandU01 returned: any
// object, so the number protocol decides. A new int, or null.
PyObject* rand_int_from_object(std::int32_t i, double n, PyObject* r);

}  // namespace tavlin::streams
