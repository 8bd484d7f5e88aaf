// Bulk draws: many consecutive values of a stream at once.
#pragma once

#include <cstddef>

#include "arithmetic/generator.hpp"

namespace tavlin::arith {

// Exactly n consecutive rand_u01 values into out[0..n), the state advanced
// as n calls advance it.
inline void fill_u01(StreamState& st, double* out, std::size_t n) noexcept {
    // A local copy: `out` cannot alias it, so the state stays in registers
    // rather than going through memory at every step.
    StreamState local = st;
    for (std::size_t k = 0; k < n; ++k) out[k] = rand_u01(local);
    st = local;
}

}  // namespace tavlin::arith
