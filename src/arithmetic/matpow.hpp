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
// x[n] = a12 x[n-2] - a13n x[n-3] (mod m1), and
// x[n] = a21 x[n-1] - a23n x[n-3] (mod m2).
inline constexpr ResidueMatrix A1_step = {
    {{0, 1, 0}, {0, 0, 1}, {static_cast<std::int64_t>(m1_int - a13n_int), static_cast<std::int64_t>(a12_int), 0}}};
inline constexpr ResidueMatrix A2_step = {
    {{0, 1, 0}, {0, 0, 1}, {static_cast<std::int64_t>(m2_int - a23n_int), 0, static_cast<std::int64_t>(a21_int)}}};

// a * b mod m for residues of a modulus below 2^32: the product fits 64 bits.
constexpr std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) noexcept { return a * b % m; }

constexpr ResidueMatrix identity_matrix() noexcept { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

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

// m^3 - 1 for each component, as (low, high) words: the step matrix to
// that power is the identity (each component has period m^3 - 1). Every
// exponent is taken modulo it, so jumps backwards are jumps forwards.
struct Order {
    std::uint64_t low, high;
};

// m^3 - 1 for an odd m below 2^32, in 64-bit words: m^2 = h 2^32 + l, so
// m^3 = h m 2^32 + l m, each product below 2^64.
constexpr Order cube_minus_one(std::uint64_t m) {
    const std::uint64_t square = m * m;
    const std::uint64_t high_part = (square >> 32) * m, low_part = (square & 0xffffffffu) * m;
    const std::uint64_t low = low_part + (high_part << 32);
    const std::uint64_t carry = low < low_part ? 1u : 0u;
    // m is odd, so m^3 is too: taking one away borrows nothing.
    return {low - 1, (high_part >> 32) + carry};
}

constexpr Order order1 = cube_minus_one(m1_int);
constexpr Order order2 = cube_minus_one(m2_int);

// Powers of one step matrix for exponents below 2^96 (every exponent once
// reduced modulo the order), applied to a vector in at most 24 products
// with a vector: entry [i][d - 1] is A^(d * 16^i). The entries are residues
// and so kept as 32-bit words, 26 KB for both components.
template <std::uint64_t M>
class PowerTable {
  public:
    static constexpr int digits = 24;

    void build(const ResidueMatrix& A) noexcept {
        ResidueMatrix base = A;  // A^(16^i)
        for (int i = 0; i < digits; ++i) {
            ResidueMatrix p = base;
            for (int d = 1; d < 16; ++d) {
                store(p, table_[i][d - 1]);
                p = mat_mul(p, base, M);
            }
            base = p;  // A^(16 * 16^i)
        }
    }

    // v <- A^e v mod M, for e = low + high * 2^64 below 2^96 and v residues.
    void apply(std::uint64_t low, std::uint64_t high, std::uint64_t v[3]) const noexcept {
        for (int i = 0; i < digits; ++i) {
            const std::uint64_t word = i < 16 ? low : high;
            const unsigned d = static_cast<unsigned>(word >> (4 * (i % 16))) & 15u;
            if (d) mat_vec<M>(table_[i][d - 1], v, v);
        }
    }

  private:
    using Packed = std::uint32_t[3][3];

    static void store(const ResidueMatrix& A, Packed& out) noexcept {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) out[r][c] = static_cast<std::uint32_t>(A[r][c]);
        }
    }

    Packed table_[digits][15] = {};
};

}  // namespace tavlin::arith
