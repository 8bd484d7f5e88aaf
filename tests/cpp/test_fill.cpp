// Bulk fills against the same number of single draws, with every kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "arithmetic/fill.hpp"

namespace arith = tavlin::arith;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const double nan = std::numeric_limits<double>::quiet_NaN();

struct Start {
    const char* name;
    double seed[6];
};

const Start starts[] = {
    {"default", {12345, 12345, 12345, 12345, 12345, 12345}},
    {"extremes", {0, arith::_m1 - 1, 0, arith::_m2 - 1, 0, arith::_m2 - 1}},
    {"top", {arith::_m1 - 1, arith::_m1 - 1, arith::_m1 - 1, arith::_m2 - 1, arith::_m2 - 1, arith::_m2 - 1}},
    // The first step gives p1 == p2 == 0: the largest value.
    {"zeros", {0, 0, 1, 0, 1, 0}},
    {"mixed", {3692455944, 1366884236, 2968912127, 335948734, 4161675175, 475798818}},
    // Odd states: the sequential steps in doubles.
    {"negative", {-1, -2, -3, 4, 5, 6}},
    {"fractional", {0.5, 1.25, 3, 4, 5.5, 6}},
    {"nan", {nan, 1, 2, 3, 4, 5}},
    // Antithetic and of increased precision, the first value's sum wraps and
    // rounds to 1.0 unless it is kept below (tests/model.py finds the seed).
    {"rounds to one", {1896614378, 1685013256, 12345, 2932250720, 2175679763, 12345}},
};

const arith::Kernel kernels[] = {arith::Kernel::portable, arith::Kernel::avx2};

std::string kernel_name(arith::Kernel k) { return k == arith::Kernel::avx2 ? "avx2" : "portable"; }

// Restores the automatic choice whatever a test forced.
struct KernelGuard {
    ~KernelGuard() { arith::use_kernel(arith::Kernel::automatic); }
};

// n values by fill_u01 and by n single draws from an unmarked copy (the
// steps in doubles), in every switch combination; the values and the
// states afterwards must agree bit for bit.
void expect_fill_matches(arith::Kernel k, const Start& start, std::size_t n) {
    KernelGuard guard;
    if (!arith::use_kernel(k)) GTEST_SKIP() << "the CPU cannot run " << kernel_name(k);
    for (int anti = 0; anti < 2; ++anti) {
        for (int incprec = 0; incprec < 2; ++incprec) {
            arith::StreamState st{};
            arith::set_seed(st, start.seed);
            st.Anti = anti ? 2 : 0;
            st.IncPrec = incprec ? -1 : 0;
            arith::StreamState ref = st;
            const bool marked = st.cg_residues;
            ref.cg_residues = false;
            std::vector<double> out(n + 1, -7.0);
            arith::fill_u01(st, out.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const double want = arith::rand_u01(ref);
                ASSERT_TRUE(same_bits(out[i], want))
                    << start.name << " " << kernel_name(k) << " n=" << n << " anti=" << anti << " incprec=" << incprec
                    << ": value " << i << " is " << out[i] << ", not " << want;
            }
            ASSERT_EQ(out[n], -7.0) << "wrote past the end";
            for (int e = 0; e < 6; ++e) {
                ASSERT_TRUE(same_bits(st.Cg[e], ref.Cg[e])) << start.name << " n=" << n << " entry " << e;
                ASSERT_TRUE(same_bits(st.Bg[e], start.seed[e]) && same_bits(st.Ig[e], start.seed[e]));
            }
            ASSERT_EQ(st.cg_residues, marked);
            ASSERT_EQ(st.Anti, anti ? 2 : 0);
            ASSERT_EQ(st.IncPrec, incprec ? -1 : 0);
        }
    }
}

using FillCase = std::tuple<arith::Kernel, std::size_t>;

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, WritesTheSequentialValuesFromEveryStart) {
    for (const Start& s : starts) expect_fill_matches(std::get<0>(GetParam()), s, std::get<1>(GetParam()));
}

// Around every boundary the driver has: no lanes at all, one lane count,
// the smallest round (16 lanes of 48 steps: 768 values, or 384 of
// increased precision), rounds of each size with leftovers, the largest.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Fill,
    ::testing::Combine(::testing::ValuesIn(kernels),
                       ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                         std::size_t{17}, std::size_t{383}, std::size_t{384}, std::size_t{385},
                                         std::size_t{767}, std::size_t{768}, std::size_t{769}, std::size_t{4099},
                                         std::size_t{16 * 8208}, std::size_t{16 * 8208 * 2 + 16 * 1040 + 777})),
    [](const ::testing::TestParamInfo<FillCase>& info) {
        return kernel_name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
    });

TEST(FillLong, AMillionValuesFromTwoStarts) {
    for (arith::Kernel k : kernels) {
        expect_fill_matches(k, starts[0], 1000000);
        expect_fill_matches(k, starts[2], 1000000);
    }
}

TEST(FillLong, ConsecutiveFillsContinueTheSequence) {
    KernelGuard guard;
    for (arith::Kernel k : kernels) {
        if (!arith::use_kernel(k)) continue;
        arith::StreamState st{}, ref{};
        arith::set_seed(st, starts[4].seed);
        ref = st;
        ref.cg_residues = false;
        std::vector<double> out(70000);
        for (const std::size_t n : {600, 3, 70000, 512, 9999}) {
            arith::fill_u01(st, out.data(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(out[i], arith::rand_u01(ref))) << n << " " << i;
        }
    }
}

TEST(FillLong, AntitheticPreciseValueStaysBelowOne) {
    // The shortest fill that runs the lanes (16 lanes of 24 values), lane 0
    // from the "rounds to one" start; the single draw agrees.
    KernelGuard guard;
    const Start& rounds = starts[sizeof starts / sizeof starts[0] - 1];
    ASSERT_STREQ(rounds.name, "rounds to one");
    for (arith::Kernel k : kernels) {
        if (!arith::use_kernel(k)) continue;
        arith::StreamState st{};
        arith::set_seed(st, rounds.seed);
        st.Anti = 1;
        st.IncPrec = 1;
        arith::StreamState single = st;
        std::vector<double> out(384);
        arith::fill_u01(st, out.data(), out.size());
        EXPECT_EQ(out[0], arith::below_one) << kernel_name(k);
        EXPECT_EQ(arith::rand_u01(single), arith::below_one);
    }
}

TEST(Kernels, ChoiceAndReport) {
    KernelGuard guard;
    EXPECT_TRUE(arith::use_kernel(arith::Kernel::portable));
    EXPECT_EQ(arith::active_kernel(), arith::Kernel::portable);
    const bool avx2 = arith::use_kernel(arith::Kernel::avx2);
    EXPECT_EQ(arith::active_kernel(), avx2 ? arith::Kernel::avx2 : arith::Kernel::portable);
    EXPECT_TRUE(arith::use_kernel(arith::Kernel::automatic));
    EXPECT_EQ(arith::active_kernel(), avx2 ? arith::Kernel::avx2 : arith::Kernel::portable);
}

}  // namespace
