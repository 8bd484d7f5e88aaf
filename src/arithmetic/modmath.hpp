// Exact modular arithmetic on integers held in doubles.
#pragma once

#include <cmath>
#include <cstdint>

#include "arithmetic/constants.hpp"

namespace tavlin::arith {

// Truncates toward zero exactly as a conversion to a signed 64-bit integer and
// back would (-0.5 gives +0.0), without that conversion's undefined behaviour
// for NaN, infinities and huge values, which are returned unchanged: every
// double of magnitude 2^52 or more is already integral.
inline double truncate(double q) noexcept {
    if (std::fabs(q) < 4503599627370496.0) {
        return static_cast<double>(static_cast<std::int64_t>(q));
    }
    return q;
}

// Called when a division would meet a zero divisor; the result is then 0.0.
using ZeroDivisorHook = void (*)();

// (a*s + c) mod m, in [0, m) for integer operands in [0, m) and m < 2^32.
// The order of every operation is part of the result: each one is rounded
// to double, and the split by 2^17 keeps products below 2^53.
inline double _MultModM(double a, double s, double c, double m,
                        ZeroDivisorHook on_zero = nullptr) noexcept {
    double v = a * s;
    v = v + c;
    if (v >= _two53 || v <= -_two53) {
        // _two17 is a nonzero constant, so only m can be zero here.
        double a1 = truncate(a / _two17);
        a = a - a1 * _two17;
        v = a1 * s;
        if (m == 0.0) {
            if (on_zero) on_zero();
            return 0.0;
        }
        a1 = truncate(v / m);
        v = v - a1 * m;
        v = v * _two17 + a * s;
        v = v + c;
    }
    if (m == 0.0) {
        if (on_zero) on_zero();
        return 0.0;
    }
    const double a1 = truncate(v / m);
    v = v - a1 * m;
    if (v < 0.0) v = v + m;
    return v;
}

// (A * s) mod m for one half of a state vector; s is only read, so the
// result may be written back over it.
inline void _MatVecModM(const Matrix& A, const double s[3], double m, double out[3],
                        ZeroDivisorHook on_zero = nullptr) noexcept {
    double x[3];
    for (int i = 0; i < 3; ++i) {
        // Accumulated left to right, reduced after each term.
        x[i] = _MultModM(A[i][0], s[0], 0.0, m, on_zero);
        x[i] = _MultModM(A[i][1], s[1], x[i], m, on_zero);
        x[i] = _MultModM(A[i][2], s[2], x[i], m, on_zero);
    }
    out[0] = x[0];
    out[1] = x[1];
    out[2] = x[2];
}

// Moves a whole state vector ahead by the pair of jump matrices (A1 for
// entries 0-2 modulo _m1, A2 for entries 3-5 modulo _m2).
inline void jump(double state[6], const Matrix& A1, const Matrix& A2,
                 ZeroDivisorHook on_zero = nullptr) noexcept {
    double half[3] = {state[0], state[1], state[2]};
    _MatVecModM(A1, half, _m1, state, on_zero);
    half[0] = state[3];
    half[1] = state[4];
    half[2] = state[5];
    _MatVecModM(A2, half, _m2, state + 3, on_zero);
}

}  // namespace tavlin::arith
