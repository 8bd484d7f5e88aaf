// Jumps of any length from the tables of powers: the order of each step
// matrix, and agreement with plain powers by squaring.
#include <gtest/gtest.h>

#include <cstdint>

#include "arithmetic/matpow.hpp"

namespace arith = tavlin::arith;

namespace {

// A must be reduced modulo M. An order is two words, low + 2^64 * high.
template <std::uint64_t M>
void expect_table_matches_powers(const arith::ResidueMatrix& A, const arith::Order& order) {
    static arith::PowerTable<M> table;  // 13 KB: not on the stack
    // The static table is shared by calls with the same M, so the second matrix for a modulus is
    // built over the powers of the first; build must replace every entry that apply reads.
    table.build(A);
    const std::uint64_t start[3] = {12345, 4000000000u, 1};
    // Exponents that use every digit, the top one, and nothing at all.
    const arith::Order exponents[] = {
        {0, 0},
        {1, 0},
        {15, 0},
        {16, 0},
        {0x0123456789abcdefu, 0xfedcba98u},
        {0xffffffffffffffffu, 0xffffffffu},
        {order.low - 1, order.high},
        {0, 1},
    };
    for (const arith::Order& e : exponents) {
        // apply overwrites v, so each exponent starts from a fresh copy.
        std::uint64_t v[3] = {start[0] % M, start[1] % M, start[2] % M};
        table.apply(e.low, e.high, v);
        const std::uint64_t words[2] = {e.low, e.high};
        std::uint64_t want[3];
        const std::uint64_t from[3] = {start[0] % M, start[1] % M, start[2] % M};
        arith::mat_vec<M>(arith::mat_pow_words(A, words, 2, M), from, want);
        EXPECT_EQ(v[0], want[0]) << e.low << " " << e.high;
        EXPECT_EQ(v[1], want[1]) << e.low << " " << e.high;
        EXPECT_EQ(v[2], want[2]) << e.low << " " << e.high;
    }
}

}  // namespace

TEST(PowerTable, OrderOfTheStepMatrixIsMCubedMinusOne) {
    const std::uint64_t o1[2] = {arith::order1.low, arith::order1.high};
    const std::uint64_t o2[2] = {arith::order2.low, arith::order2.high};
    // A^(m^3 - 1) is the identity, so exponents can be taken modulo this order.
    EXPECT_EQ(arith::mat_pow_words(arith::A1_step, o1, 2, arith::m1_int), arith::identity_matrix());
    EXPECT_EQ(arith::mat_pow_words(arith::A2_step, o2, 2, arith::m2_int), arith::identity_matrix());
#ifdef __SIZEOF_INT128__
    // The words are m^3 - 1 exactly.
    const unsigned __int128 m1 = arith::m1_int, m2 = arith::m2_int;
    // The high word is widened before the shift, since shifting a 64-bit value by 64 is undefined.
    // m^3 is below 2^96, so the product fits.
    EXPECT_EQ(m1 * m1 * m1 - 1, (static_cast<unsigned __int128>(arith::order1.high) << 64) | arith::order1.low);
    EXPECT_EQ(m2 * m2 * m2 - 1, (static_cast<unsigned __int128>(arith::order2.high) << 64) | arith::order2.low);
#endif
}

TEST(PowerTable, AgreesWithPowersBySquaring) {
    expect_table_matches_powers<arith::m1_int>(arith::A1_step, arith::order1);
    expect_table_matches_powers<arith::m2_int>(arith::A2_step, arith::order2);
    expect_table_matches_powers<arith::m1_int>(arith::substream_jump.first, arith::order1);
    expect_table_matches_powers<arith::m2_int>(arith::stream_jump.second, arith::order2);
}

// A^(order - 1) times A is the identity, so stepping back is a very long jump forward: {1, 2, 3}
// takes one step and then returns.
TEST(PowerTable, OrderMinusOneStepsUndoOneStep) {
    static arith::PowerTable<arith::m1_int> table;
    table.build(arith::A1_step);
    std::uint64_t v[3] = {1, 2, 3};
    arith::mat_vec<arith::m1_int>(arith::A1_step, v, v);
    // order1.low is not zero, so taking 1 from it needs no borrow from the high word.
    table.apply(arith::order1.low - 1, arith::order1.high, v);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 2u);
    EXPECT_EQ(v[2], 3u);
}
