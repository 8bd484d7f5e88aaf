// The integer step against the step in doubles, and the mark that chooses
// between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "arithmetic/generator.hpp"
#include "arithmetic/matpow.hpp"

namespace arith = tavlin::arith;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
    std::uint64_t r = 1;
    for (; e; e >>= 1, b = arith::mul_mod(b, b, m)) {
        if (e & 1u) r = arith::mul_mod(r, b, m);
    }
    return r;
}

// A residue state whose next step gives exactly p1 and p2: x[n-3] = 0 and
// y[n-1] = 0, so that p1 = 1403580 x[n-2] and p2 = -1370589 y[n-3].
arith::StreamState state_stepping_to(std::uint64_t p1, std::uint64_t p2, double x2, double y1) {
    const std::uint64_t x1 = arith::mul_mod(p1, pow_mod(1403580, arith::m1_int - 2, arith::m1_int), arith::m1_int);
    const std::uint64_t minus_a23 = arith::m2_int - 1370589;
    const std::uint64_t y0 = arith::mul_mod(p2, pow_mod(minus_a23, arith::m2_int - 2, arith::m2_int), arith::m2_int);
    arith::StreamState st{};
    const double seed[6] = {0.0, static_cast<double>(x1), x2, static_cast<double>(y0), y1, 0.0};
    arith::set_seed(st, seed);
    return st;
}

// Every switch combination draws the same values and leaves the same state
// on both paths: the mark is the only difference between the two copies.
void expect_same_draws(const arith::StreamState& start, int draws) {
    for (int anti = 0; anti < 2; ++anti) {
        for (int incprec = 0; incprec < 2; ++incprec) {
            arith::StreamState fast = start, slow = start;
            fast.Anti = slow.Anti = anti ? -3 : 0;
            fast.IncPrec = slow.IncPrec = incprec ? 9 : 0;
            ASSERT_TRUE(fast.cg_residues);
            slow.cg_residues = false;
            for (int n = 0; n < draws; ++n) {
                const double a = arith::rand_u01(fast), b = arith::rand_u01(slow);
                ASSERT_TRUE(same_bits(a, b)) << "draw " << n << " anti " << anti << " incprec " << incprec;
            }
            for (int k = 0; k < 6; ++k) ASSERT_TRUE(same_bits(fast.Cg[k], slow.Cg[k])) << "entry " << k;
        }
    }
}

struct EdgeCase {
    const char* what;
    std::uint64_t p1, p2;
};

class ResidueStepEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ResidueStepEdges, FirstStepAndTheNextOnesMatchTheDoubles) {
    const EdgeCase& t = GetParam();
    for (const double fill : {0.0, 1.0, arith::_m2 - 1.0}) {
        arith::StreamState st = state_stepping_to(t.p1, t.p2, fill, fill);
        arith::StreamState probe = st;
        probe.cg_residues = false;
        arith::u01(probe);
        ASSERT_EQ(probe.Cg[2], static_cast<double>(t.p1));
        ASSERT_EQ(probe.Cg[5], static_cast<double>(t.p2));
        expect_same_draws(st, 50);
    }
}

INSTANTIATE_TEST_SUITE_P(Combinations, ResidueStepEdges,
                         ::testing::Values(EdgeCase{"both zero: p1 == p2, the largest value", 0, 0},
                                           EdgeCase{"equal and nonzero", 123456789, 123456789},
                                           EdgeCase{"equal at m2 - 1", arith::m2_int - 1, arith::m2_int - 1},
                                           EdgeCase{"p1 one below p2", 123456788, 123456789},
                                           EdgeCase{"p1 one above p2: the smallest value", 123456790, 123456789},
                                           EdgeCase{"p1 = 0, p2 = m2 - 1", 0, arith::m2_int - 1},
                                           EdgeCase{"p1 = m1 - 1, p2 = 0", arith::m1_int - 1, 0},
                                           EdgeCase{"p1 = m1 - 1, p2 = m2 - 1", arith::m1_int - 1, arith::m2_int - 1}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(ResidueStep, ExtremeEntriesMatchTheDoubles) {
    // Every entry 0 or m - 1, in all 64 patterns: the largest and smallest
    // sums the integer step reduces.
    for (int bits = 0; bits < 64; ++bits) {
        double seed[6];
        for (int k = 0; k < 6; ++k) seed[k] = (bits >> k & 1) ? (k < 3 ? arith::_m1 : arith::_m2) - 1.0 : 0.0;
        arith::StreamState st{};
        arith::set_seed(st, seed);
        expect_same_draws(st, 8);
    }
}

TEST(ResidueStep, LongRandomRunsMatchTheDoubles) {
    std::uint64_t x = 0x2545f4914f6cdd1dull;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int run = 0; run < 20; ++run) {
        double seed[6];
        for (int k = 0; k < 6; ++k) seed[k] = static_cast<double>(next() % (k < 3 ? arith::m1_int : arith::m2_int));
        arith::StreamState st{};
        arith::set_seed(st, seed);
        expect_same_draws(st, 5000);
    }
}

TEST(Mark, OnlyResiduesAreMarked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Entry {
        int index;
        double value;
        bool residue;
    };
    const Entry entries[] = {
        {0, 0.0, true},
        {2, arith::_m1 - 1.0, true},
        {5, arith::_m2 - 1.0, true},
        {3, arith::_m2, false},
        {1, arith::_m1, false},
        {0, -0.0, false},
        {4, -1.0, false},
        {2, 0.5, false},
        {5, nan, false},
        {0, inf, false},
        {3, -inf, false},
        {1, 1e300, false},
        // Below m1 but not below m2: a residue only in the first component.
        {2, arith::_m2, true},
        {4, arith::_m2 + 1.0, false},
    };
    for (const Entry& e : entries) {
        double seed[6] = {1, 2, 3, 4, 5, 6};
        seed[e.index] = e.value;
        arith::StreamState st{};
        arith::set_seed(st, seed);
        EXPECT_EQ(st.cg_residues, e.residue) << "entry " << e.index << " = " << e.value;
    }
}

TEST(Mark, EveryWriterOfCgKeepsIt) {
    const double odd[6] = {-1.0, 2.5, 3, 4, 5, 6};
    const double good[6] = {1, 2, 3, 4, 5, 6};
    arith::StreamState st{};
    arith::Vector package;
    arith::copy(package, good);
    arith::start_stream(st, package);
    EXPECT_TRUE(st.cg_residues);

    // A stream whose start is odd and whose current state is not.
    arith::set_seed(st, odd);
    EXPECT_FALSE(st.cg_residues);
    arith::place(st, st.Ig, st.Bg, good);
    EXPECT_TRUE(st.cg_residues);
    arith::reset_start_substream(st);
    EXPECT_FALSE(st.cg_residues);
    arith::place(st, st.Ig, st.Bg, good);
    arith::reset_start_stream(st);
    EXPECT_FALSE(st.cg_residues);
    // Whatever the jump of an odd start gives, the mark says what it is.
    arith::reset_next_substream(st);
    EXPECT_EQ(st.cg_residues,
              arith::is_residue_vector(st.Cg, arith::_m1) && arith::is_residue_vector(st.Cg + 3, arith::_m2));

    // Draws keep a residue state residues, so the mark stays right.
    arith::set_seed(st, good);
    for (int n = 0; n < 1000; ++n) arith::rand_u01(st);
    EXPECT_TRUE(st.cg_residues);
    EXPECT_TRUE(arith::is_residue_vector(st.Cg, arith::_m1) && arith::is_residue_vector(st.Cg + 3, arith::_m2));
}

TEST(Mark, OddStatesKeepTheDoubleResults) {
    // Known values of the steps in doubles from states the seed check lets
    // through; the unmarked path must still give them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double odd[][6] = {{-1.0, -2.0, -3.0, 4, 5, 6},
                             {0.5, 1.25, 3, 4, 5.5, 6},
                             {nan, 1, 2, 3, 4, 5},
                             {1e300, 1, 2, 3, 4, 5},
                             {-0.0, -0.0, -0.0, 1, 1, 1}};
    for (const auto& seed : odd) {
        arith::StreamState st{};
        arith::set_seed(st, seed);
        ASSERT_FALSE(st.cg_residues);
        arith::StreamState ref = st;
        for (int n = 0; n < 20; ++n) {
            const double a = arith::rand_u01(st), b = arith::u01_doubles(ref);
            ASSERT_TRUE(same_bits(a, b) || (a != a && b != b)) << "draw " << n;
        }
    }
}

}  // namespace
