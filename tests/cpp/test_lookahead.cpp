// The look-ahead's arithmetic: fills of steps against single steps with
// every kernel, and the position inside a block against stepping there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "arithmetic/lookahead.hpp"

namespace arith = tavlin::arith;

namespace {

// The kernel choice outlives a test. A failed ASSERT or a skip returns early, so only a destructor
// is sure to restore it for the tests that follow.
struct KernelGuard {
    ~KernelGuard() { arith::use_kernel(arith::Kernel::automatic); }
};

const double seeds[][6] = {
    {12345, 12345, 12345, 12345, 12345, 12345},
    {0, arith::_m1 - 1, 0, arith::_m2 - 1, 0, arith::_m2 - 1},
    {0, 0, 1, 0, 1, 0},  // a first step of p1 == p2 == 0: z = m1
};

class FillSteps : public ::testing::TestWithParam<arith::Kernel> {};

TEST_P(FillSteps, GiveTheCombinedIntegersOfSingleSteps) {
    KernelGuard guard;
    if (!arith::use_kernel(GetParam())) GTEST_SKIP() << "the CPU cannot run this kernel";
    for (const auto& seed : seeds) {
        // 767 and 768 stand on either side of the shortest fill that uses the lanes; 5000 is not a
        // multiple of 16 lanes, so some steps are left over.
        for (const std::size_t n : {std::size_t{1}, std::size_t{767}, std::size_t{768}, std::size_t{1280},
                                    std::size_t{2304}, std::size_t{4352}, std::size_t{5000}}) {
            arith::StreamState st{}, ref{};
            arith::set_seed(st, seed);
            arith::set_seed(ref, seed);
            // The switches play no part in steps.
            st.Anti = 1;
            st.IncPrec = 1;
            // The extra last slot must still hold -7.0 after the fill.
            std::vector<double> z(n + 1, -7.0);
            arith::fill_steps(st, z.data(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[i], arith::step(ref)) << "n=" << n << " step " << i;
            ASSERT_EQ(z[n], -7.0) << "wrote past the end";
            for (int e = 0; e < 6; ++e) ASSERT_EQ(st.Cg[e], ref.Cg[e]) << "n=" << n << " entry " << e;
            ASSERT_TRUE(st.cg_residues);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FillSteps, ::testing::Values(arith::Kernel::portable, arith::Kernel::avx2));

TEST(LookAhead, PositionIsTheStateAfterTheStepsTaken) {
    auto* b = new arith::LookAhead();
    arith::StreamState st{};
    arith::set_seed(st, seeds[0]);
    b->size = 3;
    st.ahead_next = st.ahead_count = 1;  // a block used up, not a store
    EXPECT_EQ(arith::refill(st, *b), b->z[0]);
    EXPECT_EQ(st.ahead_next, 1u);
    EXPECT_EQ(st.ahead_count, arith::LookAhead::capacity);
    EXPECT_EQ(st.ready, arith::LookAhead::capacity);  // switches off: every step plain
    EXPECT_EQ(b->size, 3u);                           // the largest fill stays the largest
    arith::StreamState walk{};
    arith::set_seed(walk, seeds[0]);
    std::uint32_t taken = 0;
    for (const std::uint32_t at : {0u, 1u, 2u, 255u, 1024u, 4095u, 4096u, arith::LookAhead::capacity - 1}) {
        while (taken < at) {
            ASSERT_EQ(arith::step(walk), b->z[taken]);
            ++taken;
        }
        arith::Vector here;
        arith::position(*b, at, here);
        for (int e = 0; e < 6; ++e) ASSERT_EQ(here[e], walk.Cg[e]) << "after " << at << " steps, entry " << e;
    }
    delete b;
}

// Fills grow while the stream is drawn on, and start small again after
// every store (place()) and every look at a settled stream.
TEST(LookAhead, FillsStartSmallAfterAStoreOrALook) {
    auto* b = new arith::LookAhead();
    b->size = 0;
    arith::StreamState st{}, walk{};
    arith::set_seed(st, seeds[0]);
    arith::set_seed(walk, seeds[0]);
    auto fill_of = [&]() {
        const double first = arith::refill(st, *b);
        EXPECT_EQ(first, arith::step(walk));
        for (std::uint32_t k = 1; k < st.ahead_count; ++k) EXPECT_EQ(b->z[k], arith::step(walk));
        const std::uint32_t n = st.ahead_count;
        st.ahead_next = n;  // every step taken
        return n;
    };
    const std::uint32_t grown[] = {768, 1280, 2304, 4352, 4352};
    for (const std::uint32_t n : grown) EXPECT_EQ(fill_of(), n);
    arith::place(st, st.Ig, st.Bg, st.Cg);
    EXPECT_EQ(fill_of(), 768u);
    EXPECT_EQ(fill_of(), 1280u);
    arith::restart_look_ahead(st);
    EXPECT_EQ(st.streak, 0u);
    EXPECT_EQ(fill_of(), 768u);
    for (int e = 0; e < 6; ++e) EXPECT_EQ(st.Cg[e], walk.Cg[e]);
    delete b;
}

// With a switch on, no step of a fill counts as plain.
TEST(LookAhead, AFillWithASwitchOnHasNoPlainSteps) {
    auto* b = new arith::LookAhead();
    b->size = 0;
    const std::int32_t switches[][2] = {{1, 0}, {0, 1}, {-3, 5}};
    for (const auto& on : switches) {
        arith::StreamState st{};
        arith::set_seed(st, seeds[0]);
        st.Anti = on[0];
        st.IncPrec = on[1];
        arith::refill(st, *b);
        EXPECT_EQ(st.ahead_count, 768u);
        EXPECT_EQ(st.ready, 0u);
    }
    delete b;
}

TEST(LookAhead, PlacingAStateDropsIt) {
    arith::StreamState st{};
    st.ahead_next = 5;
    st.ahead_count = 768;
    st.ready = 768;
    st.streak = arith::bulk_streak;
    arith::set_seed(st, seeds[0]);
    EXPECT_EQ(st.ahead_next, 0u);
    EXPECT_EQ(st.ahead_count, 0u);
    EXPECT_EQ(st.ready, 0u);
    EXPECT_EQ(st.streak, 0u);
}

// The process's account of blocks: all or nothing, never past the limit,
// whole again once every share is given back, from many threads at once.
TEST(Budget, ReservesWithinTheLimitOnly) {
    arith::Budget b(10);
    EXPECT_TRUE(b.reserve(4));
    EXPECT_TRUE(b.reserve(6));
    EXPECT_FALSE(b.reserve(1));
    EXPECT_EQ(b.used(), 10u);
    b.give_back(6);
    EXPECT_FALSE(b.reserve(7));
    EXPECT_TRUE(b.reserve(6));
    EXPECT_FALSE(b.reserve(SIZE_MAX));  // no wrap-around
    b.give_back(10);
    EXPECT_EQ(b.used(), 0u);
}

TEST(Budget, HoldsUnderThreads) {
    arith::Budget b(100 * sizeof(arith::LookAhead));
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&]() {
            for (int k = 0; k < 20000; ++k) {
                if (!b.reserve(sizeof(arith::LookAhead))) continue;
                const std::size_t used = b.used();
                if (used > b.limit()) over = true;
                if (used > peak) peak = used;
                b.give_back(sizeof(arith::LookAhead));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(b.used(), 0u);
}

TEST(Budget, TheProcessBoundHoldsAHundredBlocksAndMore) {
    EXPECT_GE(arith::look_ahead_budget / sizeof(arith::LookAhead), 100u);
    EXPECT_LE(arith::look_ahead_budget, std::size_t{8} << 20);
}

// A run allows up to bulk_gap single steps of others between two of its own.
TEST(LookAhead, RunsAreSingleStepsCloseTogether) {
    EXPECT_TRUE(arith::continues_run(10, 9));
    EXPECT_TRUE(arith::continues_run(10 + arith::bulk_gap, 10));
    EXPECT_FALSE(arith::continues_run(11 + arith::bulk_gap, 10));
    EXPECT_FALSE(arith::continues_run(100000, 0));
}

}  // namespace
