// RandInt's arithmetic on a drawn value: the stream method and the
// companion package's integer arrays form i + int(width * u) alike.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavlin::arith {

// The factor of [i, j]: j - i in 64 bits, so that every pair of 32-bit
// bounds has one, plus 1.
inline double rand_int_width(std::int32_t i, std::int32_t j) noexcept {
    return static_cast<double>(std::int64_t{j} - std::int64_t{i}) + 1.0;
}

// True when i + int(scaled) can be formed in long long: the truncation is
// then exact and safe (below 2^62).
inline bool rand_int_fits(double scaled) noexcept { return std::fabs(scaled) < 4611686018427387904.0; }

}  // namespace tavlin::arith
