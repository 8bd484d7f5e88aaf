// Integer words from whole steps of the generator, for consumers that want
// bits rather than a value in (0, 1).
#pragma once

#include <cmath>
#include <cstdint>

#include "arithmetic/generator.hpp"

namespace tavlin::arith {

// The word of one step: z - 1 for the step's combined integer z, which is
// in [0, _m1 - 1] = [0, 4294967086] for residue states. The switches play
// no part. An odd state's z (NaN, fractional, negative, huge) still gives a
// fixed word on every platform: z - 1 truncated toward zero and taken
// modulo 2^32, or 0 when that is not finite or not below 2^63 in magnitude.
inline std::uint32_t word_of(double z) noexcept {
    const double w = z - 1.0;
    if (w >= 0.0 && w < 4294967296.0) return static_cast<std::uint32_t>(w);
    if (!(std::fabs(w) < 9223372036854775808.0)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(w)));
}

inline std::uint32_t step_word(StreamState& st) noexcept { return word_of(step(st)); }

// Two steps, the first one's word in the high half.
inline std::uint64_t step_word64(StreamState& st) noexcept {
    const std::uint64_t high = step_word(st);
    return high << 32 | step_word(st);
}

}  // namespace tavlin::arith
