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

// The arrays are written directly, not through set_seed, so cg_residues keeps its initial value
// whatever x is. A test that wants the mark to match the state calls refresh_mark itself.
StreamState at(double x, std::int32_t anti = 0, std::int32_t incprec = 0) {
    StreamState st{};
    for (int k = 0; k < 6; ++k) st.Cg[k] = st.Bg[k] = st.Ig[k] = x;
    st.Anti = anti;
    st.IncPrec = incprec;
    return st;
}

// Square and multiply: for e = 5, binary 101, the factors b and b^4 are multiplied in. With m
// prime and e = m - 2 the result is the inverse of b modulo m, which is how stepping_through
// divides.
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
    // The leading 12345s make up a full state of three when fewer pairs are given. With one pair
    // the final state is (12345, 12345, p1), and one step back puts p1 next. Of more than three
    // pairs only the last three would count.
    std::vector<std::uint64_t> xs(3, 12345), ys(3, 12345);
    for (const auto& p : pairs) {
        xs.push_back(p.first);
        ys.push_back(p.second);
    }
    std::uint64_t x[3] = {xs[xs.size() - 3], xs[xs.size() - 2], xs[xs.size() - 1]};
    std::uint64_t y[3] = {ys[ys.size() - 3], ys[ys.size() - 2], ys[ys.size() - 1]};
    const std::uint64_t inv13 = pow_mod(810728, m1_int - 2, m1_int);
    const std::uint64_t inv23 = pow_mod(1370589, m2_int - 2, m2_int);
    // Adding m1 before subtracting x[2] keeps the unsigned difference from wrapping below zero.
    for (std::size_t n = 0; n < pairs.size(); ++n) {
        // x3 = a12 x1 - a13n x0, so x0 = (a12 x1 - x3) / a13n; likewise y.
        const std::uint64_t x0 = mul_mod((mul_mod(1403580, x[0], m1_int) + m1_int - x[2]) % m1_int, inv13, m1_int);
        // Here the positive term comes from y[1], not from index 0 as for x: the second recurrence
        // multiplies the latest earlier value, the first the one before it.
        const std::uint64_t y0 = mul_mod((mul_mod(527612, y[1], m2_int) + m2_int - y[2]) % m2_int, inv23, m2_int);
        // The shift runs from the newest entry down, so that each value is copied before it is
        // overwritten.
        x[2] = x[1], x[1] = x[0], x[0] = x0;
        y[2] = y[1], y[1] = y[0], y[0] = y0;
    }
    const double seed[6] = {double(x[0]), double(x[1]), double(x[2]), double(y[0]), double(y[1]), double(y[2])};
    StreamState st{};
    // set_seed also sets the residue mark, so a crafted state takes the integer step.
    set_seed(st, seed);
    return st;
}

// A state whose next steps have these digits (each in [0, m1)): p2 = 5 and
// p1 = z + 5 modulo m1 give the combined integer z = digit + 1.
StreamState with_digits(const std::vector<std::uint64_t>& digits) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    // The largest digit, M - 1, gives p1 = (M + 5) mod M = 5 = p2, the equal case, where z is m1.
    // For M - 2, p1 = 4 lies below p2 and z = 4 - 5 + m1 = M - 1.
    for (std::uint64_t d : digits) pairs.emplace_back((d + 1 + 5) % m1_int, 5);
    return stepping_through(pairs);
}

using u128 = unsigned __int128;  // the tests' independent arithmetic only
constexpr std::uint64_t M = 4294967087u;

TEST(Digits, AreTheStepsCombinedIntegerLessOne) {
    // From six times 12345 the first value is 0.12701112204657714, so
    // z = 0.12701112204657714 * 4294967088.
    StreamState st = at(12345.0, 1, 1);  // switches play no part
    StreamState twin = at(12345.0);
    const std::uint32_t d = step_digit(st);
    // The digit is at most M - 1, so d + 1u cannot wrap and is z itself.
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
    // 1e300 is a multiple of 2^32, so the modulo rule would give 0xFFFFFFFF as for 0.0. The
    // expected 0 puts values this large with the infinities.
    EXPECT_EQ(digit_of(1e300), 0u);
}

words::U128 as_pair(u128 v) { return words::U128{static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)}; }
u128 as_wide(words::U128 v) { return (u128{v.hi} << 64) | v.lo; }

TEST(Words, TheSplitProductIsTheWideOne) {
    // Every x * M + d here fits 128 bits. The tightest is (~0) / M - 1, which leaves room for M +
    // 1908029760, while d is at most M + 208.
    const u128 xs[] = {0,
                       1,
                       0xFFFFFFFFu,
                       u128{1} << 64,
                       (u128{1} << 96) - 1,
                       u128{M} * M * M - 1,
                       (~u128{0}) / M - 1,
                       (u128{0x8000000080000001u} << 32) | 0x12345678u};
    const std::uint64_t ds[] = {0, 1, M - 1, 0xFFFFFFFFu};
    for (u128 x : xs) {
        for (std::uint64_t d : ds) {
            const u128 want = x * M + d;
            EXPECT_EQ(as_wide(words::mul_add_split(as_pair(x), M, d)), want);
            EXPECT_EQ(as_wide(words::mul_add(as_pair(x), M, d)), want);
        }
    }
}

// The rule in plain 128-bit integers, written from its description: the
// tests' independent reference.
struct Reference {
    // x is always below r. A range of 1 holds only x = 0, so the pool starts with nothing in it.
    u128 x = 0, r = 1;
    std::uint64_t word(int bits, StreamState& st) {
        // Requiring 32 bits more than the word keeps the rejected part r - q, which is under
        // 2^bits, below a 2^-32 share of r. For 64 bits r is under 2^96 before each
        // multiplication, so r * M stays under 2^128.
        const u128 need = u128{1} << (bits + 32);
        for (int rejected = 0;; ++rejected) {
            while (r < need) {
                std::uint64_t d = step_digit(st);
                // One subtraction is enough, because a 32-bit digit is below 2M.
                if (d >= M) d -= M;
                x = x * M + d;
                r = r * M;
            }
            // q is the largest multiple of 2^bits not above r. Below it every low word occurs
            // equally often.
            const u128 q = r >> bits << bits;
            const u128 low = (u128{1} << bits) - 1;
            // The ninth attempt is accepted wherever x lies, so a state that rejects every time
            // still ends.
            if (x < q || rejected == 8) {
                const std::uint64_t w = static_cast<std::uint64_t>(x & low);
                // A forced x may be q or more, and then x >> bits can equal r >> bits. The extra 1
                // keeps x below r.
                r = x < q ? q >> bits : (r >> bits) + 1;
                x >>= bits;
                return w;
            }
            // What lies above q is kept as a smaller pool, and the loop refills it with new
            // digits.
            x -= q;
            r -= q;
        }
    }
};

// The pool and ref must start with equal value and range. Comparing state and pool after every
// word shows a wrong leftover at once, before it reaches a later word.
void follow(StreamState start, WordPool pool, Reference ref, const std::vector<int>& widths) {
    StreamState a = start, b = start;
    for (std::size_t n = 0; n < widths.size(); ++n) {
        const std::uint64_t got = widths[n] == 32 ? step_word32(a, pool) : step_word64(a, pool);
        ASSERT_EQ(got, ref.word(widths[n], b)) << n;
        ASSERT_EQ(std::memcmp(a.Cg, b.Cg, sizeof a.Cg), 0) << n;
        ASSERT_EQ(as_wide(pool.value), ref.x) << n;
        ASSERT_EQ(as_wide(pool.range), ref.r) << n;
    }
}

TEST(Words, PoolWordsAreTheReferenceOnesInAnyMixture) {
    std::vector<int> widths;
    std::uint64_t lcg = 1;
    for (int n = 0; n < 200000; ++n) {
        lcg = lcg * 6364136223846793005u + 1442695040888963407u;
        // The top bit of the generator picks the width. Its start is fixed, so each run tests the
        // same mixture.
        widths.push_back(lcg >> 63 ? 64 : 32);
    }
    follow(at(12345.0), empty_pool(), Reference{}, widths);
    follow(at(12345.0), empty_pool(), Reference{}, std::vector<int>(100000, 32));
    follow(at(12345.0), empty_pool(), Reference{}, std::vector<int>(100000, 64));
}

TEST(Words, AboutOneStepPer32BitWordAndTwoPer64) {
    StreamState st = at(12345.0), twin = at(12345.0);
    WordPool pool = empty_pool();
    for (int n = 0; n < 100000; ++n) step_word32(st, pool);
    // A 32-bit word needs r >= 2^64, and M^2 is just short of that. Afterwards r stays a little
    // under 2^64, so each later word takes one step.
    for (int n = 0; n < 100000 + 2; ++n) step(twin);  // the first word took three
    EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
    for (int n = 0; n < 100000; ++n) step_word64(st, pool);
    for (int n = 0; n < 200000; ++n) step(twin);
    EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
}

// A pool one digit short of a word (two for 64 bits) and the digits that
// land x at the largest accepted value, the first rejected and the last.
TEST(Words, CraftedPoolsReachEveryEdge) {
    for (int bits : {32, 64}) {
        // Each digit multiplies r by 2^32 - 209, so the excess over 2^32 must outweigh that loss.
        // For 64 bits, 1000 - 2 * 209 = 582 is left and two digits just reach 2^96.
        const u128 r = (u128{1} << 32) + (bits == 32 ? 12345 : 1000);
        const int n = bits == 32 ? 1 : 2;
        const u128 big = bits == 32 ? r * M : r * M * M;
        const u128 q = big >> bits << bits;
        for (u128 target : {q - 1, q, big - 1, u128{0}}) {
            std::vector<std::uint64_t> digits(n);
            u128 x = target;
            // Peels off base M digits, last one first. What remains in x is the pool value before
            // those digits and is below r, as target is below big.
            for (int k = n - 1; k >= 0; --k, x /= M) digits[k] = static_cast<std::uint64_t>(x % M);
            const StreamState st = with_digits(digits);
            Reference ref;
            ref.x = x;
            ref.r = r;
            // The low bits of q - 1 are all ones, so the first word must be too.
            if (target == q - 1) {
                StreamState probe = st;
                Reference first = ref;
                EXPECT_EQ(first.word(bits, probe), bits == 32 ? 0xFFFFFFFFu : ~std::uint64_t{0});
            }
            // Twenty words go past the crafted one, so the pool left by a rejection is followed as
            // well.
            follow(st, WordPool{as_pair(x), as_pair(r)}, ref, std::vector<int>(20, bits));
        }
    }
}

TEST(Words, OddStatesEndAfterTheRejectionLimit) {
    // All zeros: every step's digit is m1 - 1, so x is always its range's
    // last value and almost every attempt rejects; the limit ends each word.
    StreamState zero = at(0.0);
    // at() does not set the mark, and zeros are residues, so this puts the state on the integer
    // step.
    refresh_mark(zero);
    ASSERT_TRUE(zero.cg_residues);
    follow(zero, empty_pool(), Reference{}, {32, 32, 64, 64, 32, 64, 64, 32});
    // NaN and other odd states: digits brought below m1, any mixture ends.
    follow(at(std::numeric_limits<double>::quiet_NaN()), empty_pool(), Reference{}, {32, 64, 32, 64});
    follow(at(-7.0), empty_pool(), Reference{}, std::vector<int>(1000, 64));
    follow(at(1.5), empty_pool(), Reference{}, std::vector<int>(1000, 32));
}

TEST(Words, OddDigitsAreBroughtBelowM1) {
    EXPECT_EQ(pool_digit(1.0), 0u);
    EXPECT_EQ(pool_digit(4294967087.0), M - 1);
    EXPECT_EQ(pool_digit(4294967088.0), 0u);  // digit m1
    // z = 0 wraps to 0xFFFFFFFF, and taking M off once leaves 208.
    EXPECT_EQ(pool_digit(0.0), 0xFFFFFFFFu - M);
    EXPECT_EQ(pool_digit(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(Words, ZeroedMemoryIsAnEmptyPool) {
    StreamState a = at(12345.0), b = at(12345.0);
    // A range of 0 stays 0 however many digits are multiplied in, so this works only if the word
    // functions read it as empty.
    WordPool zeroed{};
    WordPool empty = empty_pool();
    for (int n = 0; n < 10; ++n) EXPECT_EQ(step_word64(a, zeroed), step_word64(b, empty));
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
                    // Bytes are compared because NaN is unequal to itself under ==.
                    EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0);
                }
                // The whole struct is compared, so the fill must also leave the switches, the mark
                // and the look-ahead counters as single draws do.
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
            }
        }
    }
}

}  // namespace
