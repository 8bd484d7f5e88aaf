// The generator's parameters and jump matrices, as plain doubles.
#pragma once

#include <array>

namespace tavlin::arith {

using Matrix = std::array<std::array<double, 3>, 3>;

// Moduli of the two component recurrences.
constexpr double _m1 = 4294967087.0;
constexpr double _m2 = 4294944443.0;
// The double nearest 1 / (_m1 + 1): maps the combined integer into (0, 1).
constexpr double _norm = 2.328306549295728e-10;
constexpr double _a12 = 1403580.0;
constexpr double _a13n = 810728.0;
constexpr double _a21 = 527612.0;
constexpr double _a23n = 1370589.0;
constexpr double _two17 = 131072.0;
constexpr double _two53 = 9007199254740992.0;
// 2^-24: weight of the second draw of an increased-precision value.
constexpr double _fact = 5.960464477539063e-08;

// Every division below is by one of these; a zero would make the recurrences
// meaningless, so it is ruled out at compile time rather than tested per draw.
static_assert(_m1 != 0.0 && _m2 != 0.0 && _two17 != 0.0, "divisors must be nonzero");
static_assert(_fact == 1.0 / 16777216.0, "_fact must be exactly 2^-24");

// A1^(2^76) and A2^(2^76) mod m: one substream ahead.
inline constexpr Matrix _A1p76 = {{{82758667.0, 1871391091.0, 4127413238.0},
                            {3672831523.0, 69195019.0, 1871391091.0},
                            {3672091415.0, 3528743235.0, 69195019.0}}};
inline constexpr Matrix _A2p76 = {{{1511326704.0, 3759209742.0, 1610795712.0},
                            {4292754251.0, 1511326704.0, 3889917532.0},
                            {3859662829.0, 4292754251.0, 3708466080.0}}};

// A1^(2^127) and A2^(2^127) mod m: one stream ahead.
inline constexpr Matrix _A1p127 = {{{2427906178.0, 3580155704.0, 949770784.0},
                             {226153695.0, 1230515664.0, 3580155704.0},
                             {1988835001.0, 986791581.0, 1230515664.0}}};
inline constexpr Matrix _A2p127 = {{{1464411153.0, 277697599.0, 1610723613.0},
                             {32183930.0, 1464411153.0, 1022607788.0},
                             {2824425944.0, 32183930.0, 2093834863.0}}};

// Where every package seed starts after import.
constexpr double initial_seed_entry = 12345.0;

}  // namespace tavlin::arith
