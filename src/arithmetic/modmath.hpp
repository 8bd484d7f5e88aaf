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

// (a*s + c) mod M, in [0, M) for integer operands in [0, M) and M < 2^32.
// The order of every operation is part of the result: each one is rounded
// to double, and the split by 2^17 keeps products below 2^53. The modulus
// is one of the two constants, so no divisor here can be zero.
template <std::uint64_t M>
inline double _MultModM(double a, double s, double c) noexcept {
    static_assert(M == m1_int || M == m2_int, "a modulus of the generator");
    constexpr double m = static_cast<double>(M);
    double v = a * s;
    v = v + c;
    if (v >= _two53 || v <= -_two53) {
        // Scaling by a power of two is exact either way; multiplying spares
        // a division.
        double a1 = truncate(a * (1.0 / _two17));
        a = a - a1 * _two17;
        v = a1 * s;
        a1 = truncate(v / m);
        v = v - a1 * m;
        v = v * _two17 + a * s;
        v = v + c;
    }
    const double a1 = truncate(v / m);
    v = v - a1 * m;
    return pick_if_less(v, 0.0, v + m, v);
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

// A residue held in a double as an integer, and back; exact both ways.
inline std::uint64_t as_residue(double x) noexcept { return static_cast<std::uint64_t>(static_cast<std::int64_t>(x)); }
inline double as_double(std::uint64_t x) noexcept { return static_cast<double>(static_cast<std::int64_t>(x)); }

// (A v) mod M for a matrix and a vector of residues, exactly: each product
// plus a residue stays below M^2 + M < 2^64. The one product of a matrix
// with a vector, for matrices of any integer entries (the tables of powers
// keep theirs in 32 bits); out may be v.
template <std::uint64_t M, class Mat>
constexpr void mat_vec(const Mat& A, const std::uint64_t v[3], std::uint64_t out[3]) noexcept {
    std::uint64_t x[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r) {
        std::uint64_t s = static_cast<std::uint64_t>(A[r][0]) * v[0] % M;
        s = (static_cast<std::uint64_t>(A[r][1]) * v[1] + s) % M;
        x[r] = (static_cast<std::uint64_t>(A[r][2]) * v[2] + s) % M;
    }
    out[0] = x[0];
    out[1] = x[1];
    out[2] = x[2];
}

// (A * s) mod M for one half of a state vector, by the steps of _MultModM;
// s is only read, so the result may be written back over it.
template <std::uint64_t M>
inline void mat_vec_doubles(const ResidueMatrix& A, const double s[3], double out[3]) noexcept {
    double x[3];
    for (int i = 0; i < 3; ++i) {
        // Accumulated left to right, reduced after each term.
        x[i] = _MultModM<M>(static_cast<double>(A[i][0]), s[0], 0.0);
        x[i] = _MultModM<M>(static_cast<double>(A[i][1]), s[1], x[i]);
        x[i] = _MultModM<M>(static_cast<double>(A[i][2]), s[2], x[i]);
    }
    out[0] = x[0];
    out[1] = x[1];
    out[2] = x[2];
}

// (A * s) mod M, with the result _MultModM's steps give on every input. On
// residues those steps are exact (every intermediate is an integer below
// 2^53), so the integer product gives the same doubles and spares three
// divisions per term; any other entries take the steps themselves.
template <std::uint64_t M>
inline void _MatVecModM(const ResidueMatrix& A, const double s[3], double out[3]) noexcept {
    if (!is_residue_vector(s, static_cast<double>(M))) return mat_vec_doubles<M>(A, s, out);
    std::uint64_t v[3] = {as_residue(s[0]), as_residue(s[1]), as_residue(s[2])};
    mat_vec<M>(A, v, v);
    out[0] = as_double(v[0]);
    out[1] = as_double(v[1]);
    out[2] = as_double(v[2]);
}

// Moves a whole state vector ahead by both matrices of a jump.
inline void jump(double state[6], const JumpPair& J) noexcept {
    _MatVecModM<JumpPair::first_modulus>(J.first, state, state);
    _MatVecModM<JumpPair::second_modulus>(J.second, state + 3, state + 3);
}

}  // namespace tavlin::arith
