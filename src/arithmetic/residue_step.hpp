// One step of both recurrences in 64-bit integers, for residues only.
#pragma once

#include <cstdint>

#include "arithmetic/constants.hpp"

namespace tavlin::arith {

struct ResidueStep {
    std::uint64_t p1;       // the new entry of the first component, in [0, m1)
    std::uint64_t p2;       // the new entry of the second component, in [0, m2)
    std::int64_t combined;  // p1 - p2, or p1 - p2 + m1 when p1 <= p2: in [1, m1]
};

// From x[n-3], x[n-2] of the first component and y[n-3], y[n-1] of the
// second, all residues. The subtracted terms are taken as m - x, so that
// every sum is nonnegative (below 2214308 m1 < 2^54) and reduces with an
// unsigned remainder. The moduli are constants, so that each reduction is
// a multiplication by a reciprocal rather than a division.
inline ResidueStep residue_step(std::uint64_t x0, std::uint64_t x1, std::uint64_t y0, std::uint64_t y2) noexcept {
    const std::uint64_t p1 = (a12_int * x1 + a13n_int * (m1_int - x0)) % m1_int;
    const std::uint64_t p2 = (a21_int * y2 + a23n_int * (m2_int - y0)) % m2_int;
    const std::int64_t d = static_cast<std::int64_t>(p1) - static_cast<std::int64_t>(p2);
    // A mask, not a branch: the comparison goes either way at random.
    const std::int64_t wrap = static_cast<std::int64_t>(m1_int) & -static_cast<std::int64_t>(d <= 0);
    return {p1, p2, d + wrap};
}

}  // namespace tavlin::arith
