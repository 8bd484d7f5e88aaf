// Words of whole steps and the sequential bulk fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "arithmetic/fill.hpp"
#include "arithmetic/matpow.hpp"
#include "arithmetic/words.hpp"

namespace {

using namespace tavlin::arith;

StreamState at(double x, std::int32_t anti = 0, std::int32_t incprec = 0) {
    StreamState st{};
    for (int k = 0; k < 6; ++k) st.Cg[k] = st.Bg[k] = st.Ig[k] = x;
    st.Anti = anti;
    st.IncPrec = incprec;
    return st;
}

std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
    std::uint64_t r = 1;
    for (; e; e >>= 1, b = mul_mod(b, b, m)) {
        if (e & 1u) r = mul_mod(r, b, m);
    }
    return r;
}

// Runs both recurrences backwards: the state whose next steps give the
// component values (p1, p2) of `pairs` (up to three, chosen freely), the
// state after them filled with 12345.
StreamState stepping_through(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::vector<std::uint64_t> xs(3, 12345), ys(3, 12345);
    for (const auto& p : pairs) {
        xs.push_back(p.first);
        ys.push_back(p.second);
    }
    std::uint64_t x[3] = {xs[xs.size() - 3], xs[xs.size() - 2], xs[xs.size() - 1]};
    std::uint64_t y[3] = {ys[ys.size() - 3], ys[ys.size() - 2], ys[ys.size() - 1]};
    const std::uint64_t inv13 = pow_mod(810728, m1_int - 2, m1_int);
    const std::uint64_t inv23 = pow_mod(1370589, m2_int - 2, m2_int);
    for (std::size_t n = 0; n < pairs.size(); ++n) {
        // x3 = a12 x1 - a13n x0, so x0 = (a12 x1 - x3) / a13n; likewise y.
        const std::uint64_t x0 = mul_mod((mul_mod(1403580, x[0], m1_int) + m1_int - x[2]) % m1_int, inv13, m1_int);
        const std::uint64_t y0 = mul_mod((mul_mod(527612, y[1], m2_int) + m2_int - y[2]) % m2_int, inv23, m2_int);
        x[2] = x[1], x[1] = x[0], x[0] = x0;
        y[2] = y[1], y[1] = y[0], y[0] = y0;
    }
    const double seed[6] = {double(x[0]), double(x[1]), double(x[2]), double(y[0]), double(y[1]), double(y[2])};
    StreamState st{};
    set_seed(st, seed);
    return st;
}

// A state whose next steps have these digits (each in [0, m1)): p2 = 5 and
// p1 = z + 5 modulo m1 give the combined integer z = digit + 1.
StreamState with_digits(const std::vector<std::uint64_t>& digits) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (std::uint64_t d : digits) pairs.emplace_back((d + 1 + 5) % m1_int, 5);
    return stepping_through(pairs);
}

using u128 = unsigned __int128;  // the tests' independent arithmetic only
constexpr std::uint64_t M = 4294967087u;

std::vector<std::uint64_t> base_m1(u128 v, int digits) {
    std::vector<std::uint64_t> out(digits);
    for (int k = digits - 1; k >= 0; --k, v /= M) out[k] = static_cast<std::uint64_t>(v % M);
    return out;
}

TEST(Digits, AreTheStepsCombinedIntegerLessOne) {
    // From six times 12345 the first value is 0.12701112204657714, so
    // z = 0.12701112204657714 * 4294967088.
    StreamState st = at(12345.0, 1, 1);  // switches play no part
    StreamState twin = at(12345.0);
    const std::uint32_t d = step_digit(st);
    EXPECT_EQ(static_cast<double>(d + 1u) * _norm, u01(twin));
    EXPECT_EQ(d, static_cast<std::uint32_t>(std::llround(0.12701112204657714 * 4294967088.0)) - 1u);
    EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
    for (std::uint64_t want : {std::uint64_t{0}, M - 1, M - 43681, std::uint64_t{417}}) {
        StreamState crafted = with_digits({want, 3, M - 2});
        EXPECT_EQ(step_digit(crafted), want);
        EXPECT_EQ(step_digit(crafted), 3u);
        EXPECT_EQ(step_digit(crafted), M - 2);
    }
}

TEST(Digits, OddCombinedValuesGiveFixedDigits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(digit_of(1.0), 0u);
    EXPECT_EQ(digit_of(4294967087.0), 4294967086u);
    EXPECT_EQ(digit_of(2.75), 1u);                   // truncated
    EXPECT_EQ(digit_of(0.0), 0xFFFFFFFFu);           // -1 modulo 2^32
    EXPECT_EQ(digit_of(-4294967296.0 * 3 + 6), 5u);  // modulo 2^32
    EXPECT_EQ(digit_of(4294967296.0 + 8), 7u);
    EXPECT_EQ(digit_of(nan), 0u);
    EXPECT_EQ(digit_of(inf), 0u);
    EXPECT_EQ(digit_of(-inf), 0u);
    EXPECT_EQ(digit_of(1e300), 0u);
}

TEST(Words, TheWideProductIsExact) {
    const std::uint64_t xs[] = {0, 1, 0xFFFFFFFFu, 0x100000000u, M * M - 1, ~std::uint64_t{0}, 0x8000000080000001u};
    const std::uint64_t cs[] = {0, 1, M - 1, 0xFFFFFFFFu};
    for (std::uint64_t x : xs) {
        for (std::uint64_t c : cs) {
            const u128 want = u128{x} * M + c;
            const words::Wide got = words::mul_add(x, c);
            EXPECT_EQ(got.high, static_cast<std::uint64_t>(want >> 64)) << x << " " << c;
            EXPECT_EQ(got.low, static_cast<std::uint64_t>(want)) << x << " " << c;
        }
    }
}

// v = q * 2^32 + w in base m1: the words at the edges of what is accepted,
// the top values of 32 bits among them.
TEST(Words, ThirtyTwoBitsReachEveryEdge) {
    const std::uint64_t top_q = (std::uint64_t{1} << 32) - 419;  // the last accepted multiple
    for (std::uint64_t q : {std::uint64_t{0}, std::uint64_t{1}, top_q}) {
        for (std::uint64_t w : {std::uint64_t{0}, M - 1, M, std::uint64_t{0xFFFFFFFFu}}) {
            const u128 v = u128{q} << 32 | w;
            StreamState st = with_digits(base_m1(v, 2));
            StreamState twin = st;
            EXPECT_EQ(step_word32(st), w) << q << " " << w;
            step(twin), step(twin);
            EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);  // two steps, no more
        }
    }
}

TEST(Words, SixtyFourBitsReachEveryEdge) {
    const std::uint64_t top_q = (std::uint64_t{1} << 32) - 628;
    const std::uint64_t all = ~std::uint64_t{0};
    for (std::uint64_t q : {std::uint64_t{0}, std::uint64_t{1}, top_q}) {
        for (std::uint64_t w : {std::uint64_t{0}, M * M - 1, all - 208, all}) {
            const u128 v = u128{q} << 64 | w;
            StreamState st = with_digits(base_m1(v, 3));
            StreamState twin = st;
            EXPECT_EQ(step_word64(st), w) << q << " " << w;
            step(twin), step(twin), step(twin);
            EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
        }
    }
}

// The first rejected v and the largest: the word comes from the steps
// after them, computed here from a twin's digits.
TEST(Words, RejectionTakesTheNextSteps) {
    const u128 m1sq = u128{M} * M;
    for (u128 v : {u128{(std::uint64_t{1} << 32) - 418} << 32, m1sq - 1}) {
        StreamState st = with_digits(base_m1(v, 2));
        StreamState twin = st;
        step(twin), step(twin);
        const std::uint64_t a = step_digit(twin), b = step_digit(twin);
        ASSERT_LT(a * M + b, ((std::uint64_t{1} << 32) - 418) << 32);
        EXPECT_EQ(step_word32(st), static_cast<std::uint32_t>(a * M + b));
        EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
    }
    const u128 m1cube = m1sq * M;
    for (u128 v : {u128{(std::uint64_t{1} << 32) - 627} << 64, m1cube - 1}) {
        StreamState st = with_digits(base_m1(v, 3));
        StreamState twin = st;
        step(twin), step(twin), step(twin);
        const u128 next = (u128{step_digit(twin)} * M + step_digit(twin)) * M + step_digit(twin);
        ASSERT_LT(next, u128{(std::uint64_t{1} << 32) - 627} << 64);
        EXPECT_EQ(step_word64(st), static_cast<std::uint64_t>(next));
        EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
    }
}

TEST(Words, OddStatesEndAfterTheAttemptLimit) {
    // All zeros: every step's digit is m1 - 1, so every attempt rejects;
    // the eighth is taken as it is.
    StreamState zero = at(0.0), twin = at(0.0);
    refresh_mark(zero), refresh_mark(twin);
    ASSERT_TRUE(zero.cg_residues);
    EXPECT_EQ(step_word32(zero), static_cast<std::uint32_t>(u128{M} * M - 1));
    EXPECT_EQ(step_word32(zero), 43680u);
    for (int n = 0; n < 32; ++n) step(twin);
    EXPECT_EQ(std::memcmp(zero.Cg, twin.Cg, sizeof zero.Cg), 0);
    EXPECT_EQ(step_word64(zero), static_cast<std::uint64_t>(u128{M} * M * M - 1));
    // NaN: digit 0, accepted at once.
    StreamState nan = at(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(step_word32(nan), 0u);
    EXPECT_EQ(step_word64(nan), 0u);
}

TEST(Fill, IsALoopOfRandU01) {
    for (std::int32_t anti : {0, 1}) {
        for (std::int32_t incprec : {0, 1}) {
            for (double x : {12345.0, 1.5, -7.0, std::numeric_limits<double>::quiet_NaN()}) {
                StreamState a = at(x, anti, incprec), b = at(x, anti, incprec);
                std::vector<double> out(1000);
                fill_u01(a, out.data(), out.size());
                for (double v : out) {
                    const double expected = rand_u01(b);
                    EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0);
                }
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
            }
        }
    }
}

}  // namespace
