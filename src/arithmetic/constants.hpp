// The generator's parameters and jump matrices, each written once.
#pragma once

#include <array>
#include <cstdint>

namespace tavlin::arith {

// Moduli of the two component recurrences. The integers are template
// arguments wherever a product is reduced, so that each reduction is a
// multiplication by a reciprocal; the doubles are the same numbers.
constexpr std::uint64_t m1_int = 4294967087u;
constexpr std::uint64_t m2_int = 4294944443u;
constexpr double _m1 = static_cast<double>(m1_int);
constexpr double _m2 = static_cast<double>(m2_int);

// x[n] = a12 x[n-2] - a13n x[n-3] (mod m1), y[n] = a21 y[n-1] - a23n y[n-3] (mod m2).
constexpr std::uint64_t a12_int = 1403580u;
constexpr std::uint64_t a13n_int = 810728u;
constexpr std::uint64_t a21_int = 527612u;
constexpr std::uint64_t a23n_int = 1370589u;
constexpr double _a12 = static_cast<double>(a12_int);
constexpr double _a13n = static_cast<double>(a13n_int);
constexpr double _a21 = static_cast<double>(a21_int);
constexpr double _a23n = static_cast<double>(a23n_int);

// The double nearest 1 / (_m1 + 1): maps the combined integer into (0, 1).
constexpr double _norm = 2.328306549295728e-10;
constexpr double _two17 = 131072.0;
constexpr double _two53 = 9007199254740992.0;
// 2^-24: weight of the second draw of an increased-precision value.
constexpr double _fact = 5.960464477539063e-08;

// The tag of a pickled stream (in hex in the checksum message): a checksum
// of its fields' names (_Anti, _Bg, _Cg, _Ig, _IncPrec, _name). Pinned:
// every pickle made so far carries it.
constexpr long layout_tag = 188104092;

// Every division in the arithmetic in doubles is by one of these, all
// constants: no divisor can be zero.
static_assert(_m1 != 0.0 && _m2 != 0.0 && _two17 != 0.0, "divisors must be nonzero");
static_assert(_fact == 1.0 / 16777216.0, "_fact must be exactly 2^-24");

// A 3x3 matrix of residues, row by row.
using ResidueMatrix = std::array<std::array<std::int64_t, 3>, 3>;

// A jump of both components together: `first` moves entries 0-2 of a state
// vector modulo m1_int, `second` entries 3-5 modulo m2_int.
struct JumpPair {
    static constexpr std::uint64_t first_modulus = m1_int;
    static constexpr std::uint64_t second_modulus = m2_int;
    ResidueMatrix first;
    ResidueMatrix second;
};

constexpr bool is_residue_matrix(const ResidueMatrix& A, std::uint64_t m) {
    for (const auto& row : A) {
        for (const std::int64_t x : row) {
            if (x < 0 || static_cast<std::uint64_t>(x) >= m) return false;
        }
    }
    return true;
}

constexpr bool is_residue_pair(const JumpPair& J) {
    return is_residue_matrix(J.first, JumpPair::first_modulus) && is_residue_matrix(J.second, JumpPair::second_modulus);
}

// _A1p76 and _A2p76, A1^(2^76) mod m1 and A2^(2^76) mod m2: one substream
// ahead.
inline constexpr JumpPair substream_jump = {
    {{{82758667, 1871391091, 4127413238}, {3672831523, 69195019, 1871391091}, {3672091415, 3528743235, 69195019}}},
    {{{1511326704, 3759209742, 1610795712},
      {4292754251, 1511326704, 3889917532},
      {3859662829, 4292754251, 3708466080}}},
};

// _A1p127 and _A2p127, A1^(2^127) mod m1 and A2^(2^127) mod m2: one stream
// ahead.
inline constexpr JumpPair stream_jump = {
    {{{2427906178, 3580155704, 949770784}, {226153695, 1230515664, 3580155704}, {1988835001, 986791581, 1230515664}}},
    {{{1464411153, 277697599, 1610723613}, {32183930, 1464411153, 1022607788}, {2824425944, 32183930, 2093834863}}},
};

static_assert(is_residue_pair(substream_jump) && is_residue_pair(stream_jump), "jump matrix entries are residues");

}  // namespace tavlin::arith
