// Exact modular arithmetic on integers held in doubles.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// `x < y ? a : b`, chosen by a bit mask rather than a branch: the tests in
// the recurrences go either way at random, and a mispredicted branch costs
// more than the whole step. Bit-exact, signed zeros and NaNs included (a
// comparison with NaN is false, as in C++).
inline double pick_if_less(double x, double y, double a, double b) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128d mask = _mm_cmplt_sd(_mm_set_sd(x), _mm_set_sd(y));
    return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(a)), _mm_andnot_pd(mask, _mm_set_sd(b))));
#else
    std::uint64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    const std::uint64_t mask = ~static_cast<std::uint64_t>(x < y) + 1;  // all ones if true
    const std::uint64_t r = (ia & mask) | (ib & ~mask);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
#endif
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
        // Scaling by a power of two is exact either way; multiplying spares
        // a division.
        double a1 = truncate(a * (1.0 / _two17));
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
    return pick_if_less(v, 0.0, v + m, v);
}

// (A * s) mod m for one half of a state vector, by the steps of _MultModM;
// s is only read, so the result may be written back over it.
inline void mat_vec_doubles(const Matrix& A, const double s[3], double m, double out[3],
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

// True when every entry is an integer in [0, m) (and not -0.0): the states
// that valid seeds and the recurrences produce.
inline bool is_residue_vector(const double s[3], double m) noexcept {
    for (int k = 0; k < 3; ++k) {
        const double x = s[k];
        if (!(x >= 0.0 && x < m) || std::signbit(x)) return false;
        if (static_cast<double>(static_cast<std::int64_t>(x)) != x) return false;
    }
    return true;
}

// The jump matrices as integers, for the integer product below.
using ResidueMatrix = std::array<std::array<std::int64_t, 3>, 3>;

constexpr ResidueMatrix as_residues(const Matrix& A, double m) {
    ResidueMatrix R{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double x = A[i][j];
            if (!(x >= 0.0 && x < m) || static_cast<double>(static_cast<std::int64_t>(x)) != x) {
                throw "jump matrix entries must be residues";  // fails the build
            }
            R[i][j] = static_cast<std::int64_t>(x);
        }
    }
    return R;
}

inline constexpr ResidueMatrix A1p76_residues = as_residues(_A1p76, _m1);
inline constexpr ResidueMatrix A2p76_residues = as_residues(_A2p76, _m2);
inline constexpr ResidueMatrix A1p127_residues = as_residues(_A1p127, _m1);
inline constexpr ResidueMatrix A2p127_residues = as_residues(_A2p127, _m2);

// The same product in 64-bit integers, for a jump matrix and a residue
// vector only. _MultModM's steps are exact on such operands (every
// intermediate stays an integer below 2^53), so both give the exact residue
// and the same doubles; the integers spare three divisions per term.
template <std::int64_t M>
inline void mat_vec_residues(const ResidueMatrix& A, const double s[3], double out[3]) noexcept {
    const std::int64_t v[3] = {static_cast<std::int64_t>(s[0]), static_cast<std::int64_t>(s[1]),
                               static_cast<std::int64_t>(s[2])};
    for (int i = 0; i < 3; ++i) {
        // Each term is below M^2 + M < 2^64, unsigned so that it cannot
        // overflow.
        std::uint64_t x = static_cast<std::uint64_t>(A[i][0]) * static_cast<std::uint64_t>(v[0]) % M;
        x = (static_cast<std::uint64_t>(A[i][1]) * static_cast<std::uint64_t>(v[1]) + x) % M;
        x = (static_cast<std::uint64_t>(A[i][2]) * static_cast<std::uint64_t>(v[2]) + x) % M;
        out[i] = static_cast<double>(static_cast<std::int64_t>(x));
    }
}

// (A * s) mod m, with the result _MultModM's steps give on every input.
inline void _MatVecModM(const Matrix& A, const double s[3], double m, double out[3],
                        ZeroDivisorHook on_zero = nullptr) noexcept {
    if (m == _m1 && is_residue_vector(s, _m1)) {
        if (&A == &_A1p76) return mat_vec_residues<4294967087>(A1p76_residues, s, out);
        if (&A == &_A1p127) return mat_vec_residues<4294967087>(A1p127_residues, s, out);
    } else if (m == _m2 && is_residue_vector(s, _m2)) {
        if (&A == &_A2p76) return mat_vec_residues<4294944443>(A2p76_residues, s, out);
        if (&A == &_A2p127) return mat_vec_residues<4294944443>(A2p127_residues, s, out);
    }
    mat_vec_doubles(A, s, m, out, on_zero);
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
