// What the lane kernels share: the step in doubles without a division, for
// residues only. Included by the kernels' own files, not by users of fill.hpp.
#pragma once

#include "arithmetic/generator.hpp"

namespace tavlin::arith::lanes {

// Adding and subtracting 1.5 * 2^52 rounds a double of magnitude below
// 2^51 to the nearest integer (ties to even), as the AVX2 rounding does.
constexpr double round_shift = 6755399441055744.0;
constexpr double inv_m1 = 1.0 / _m1;
constexpr double inv_m2 = 1.0 / _m2;

// Why the lanes are exact. A lane holds each entry as an integer r in
// (-m/2 - 2, m) congruent to the residue: the residue itself at the start,
// a value below m/2 + 2 in magnitude once the lane has stepped. Then
// p = a*x - b*z is an integer below 1808944 m < 2^53 in magnitude, hence
// exact; q = p * (1/m) is within 2^-31 of p/m (|p/m| < 2^21, and each of the
// two roundings errs by at most 2^-53 relatively); k, the integer nearest q,
// is within 1/2 + 2^-31 of p/m, so r = p - k m is exact (|k m| < 2^53) and
// |r| <= m/2 + m 2^-31 < m/2 + 2. The residue is r, or r + m when r is
// negative: the one the steps in doubles give.
inline double reduce_near(double p, double m, double inv) noexcept {
    double k = p * inv;
    k = k + round_shift;
    k = k - round_shift;
    return p - k * m;
}

// Constants chosen by a comparison vectorise as masks, not branches.
inline double residue_of(double r, double m) noexcept { return r + (r < 0.0 ? m : 0.0); }

// The combined integer z of one step from the two residues, in [1, _m1]:
// scaled by _norm, the step's value.
inline double combine(double p1, double p2) noexcept {
    const double d = p1 - p2;
    return d + (d <= 0.0 ? _m1 : 0.0);
}

}  // namespace tavlin::arith::lanes
