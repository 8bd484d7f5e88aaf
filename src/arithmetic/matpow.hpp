// Exact jumps of any length: powers of the one-step matrices modulo m, in
// 64-bit integers. Everything here works on residues (integers in [0, m)),
// the states that valid seeds, jumps and the recurrences produce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "arithmetic/modmath.hpp"
#include "arithmetic/residue_step.hpp"

namespace tavlin::arith {

// One step of each component: (x[n-3], x[n-2], x[n-1]) -> (x[n-2], x[n-1], x[n]).
// x[n] = 1403580 x[n-2] - 810728 x[n-3] (mod m1), and
// x[n] = 527612 x[n-1] - 1370589 x[n-3] (mod m2).
inline constexpr ResidueMatrix A1_step = {{{0, 1, 0}, {0, 0, 1}, {static_cast<std::int64_t>(m1_int - 810728), 1403580, 0}}};
inline constexpr ResidueMatrix A2_step = {{{0, 1, 0}, {0, 0, 1}, {static_cast<std::int64_t>(m2_int - 1370589), 0, 527612}}};

// a * b mod m for residues of a modulus below 2^32: the product fits 64 bits.
constexpr std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) noexcept {
    return a * b % m;
}

constexpr ResidueMatrix identity_matrix() noexcept {
    return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

constexpr ResidueMatrix mat_mul(const ResidueMatrix& A, const ResidueMatrix& B, std::uint64_t m) noexcept {
    ResidueMatrix C{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            std::uint64_t x = 0;
            for (int k = 0; k < 3; ++k) {
                // Reduced after each term, so the sum never exceeds 2m.
                x = (x + mul_mod(static_cast<std::uint64_t>(A[i][k]), static_cast<std::uint64_t>(B[k][j]), m)) % m;
            }
            C[i][j] = static_cast<std::int64_t>(x);
        }
    }
    return C;
}

// A^e mod m by squaring: 2 log2(e) products at most.
constexpr ResidueMatrix mat_pow(ResidueMatrix A, std::uint64_t e, std::uint64_t m) noexcept {
    ResidueMatrix R = identity_matrix();
    while (e) {
        if (e & 1u) R = mat_mul(R, A, m);
        A = mat_mul(A, A, m);
        e >>= 1;
    }
    return R;
}

// A^e mod m for an exponent of any size, given as little-endian 64-bit words.
inline ResidueMatrix mat_pow_words(ResidueMatrix A, const std::uint64_t* words, std::size_t count,
                                   std::uint64_t m) noexcept {
    ResidueMatrix R = identity_matrix();
    for (std::size_t w = 0; w < count; ++w) {
        std::uint64_t e = words[w];
        for (int bit = 0; bit < 64; ++bit) {
            if (e & 1u) R = mat_mul(R, A, m);
            e >>= 1;
            // The last word needs no squarings beyond its highest set bit.
            if (w + 1 == count && e == 0) return R;
            A = mat_mul(A, A, m);
        }
    }
    return R;
}

// (A * v) mod m for a residue vector, exactly.
constexpr void mat_vec(const ResidueMatrix& A, const std::uint64_t v[3], std::uint64_t m, std::uint64_t out[3]) noexcept {
    std::uint64_t x[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) x[i] = (x[i] + mul_mod(static_cast<std::uint64_t>(A[i][k]), v[k], m)) % m;
    }
    out[0] = x[0];
    out[1] = x[1];
    out[2] = x[2];
}

}  // namespace tavlin::arith
