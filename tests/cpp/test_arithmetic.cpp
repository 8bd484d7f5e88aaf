// Known answers and edge cases of the plain generator arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "arithmetic/generator.hpp"
#include "arithmetic/matpow.hpp"
#include "arithmetic/modmath.hpp"
#include "arithmetic/seed_check.hpp"

namespace arith = tavlin::arith;

namespace {

using MultModFunction = double (*)(double, double, double);
// Plain pointers to the two instantiations let one table of cases mix both moduli.
constexpr MultModFunction mod_m1 = arith::_MultModM<arith::m1_int>;
constexpr MultModFunction mod_m2 = arith::_MultModM<arith::m2_int>;

// One case of (a * s + c) mod m, with m fixed by mult_mod: a = 0, s = m1 - 1, c = 5 gives 5.
struct MultCase {
    double a, s, c;
    MultModFunction mult_mod;
    double expected;
};

class MultModM : public ::testing::TestWithParam<MultCase> {};

TEST_P(MultModM, GivesTheExactResidue) {
    const MultCase& t = GetParam();
    EXPECT_EQ(t.mult_mod(t.a, t.s, t.c), t.expected);
}

// With m - 1 read as -1 the answers follow by hand: the m2 case is (-1)(-1) + (-1) = 0, and the
// last one is 1403580 * (-1), that is m1 - 1403580 = 4293563507.
INSTANTIATE_TEST_SUITE_P(EdgeCases, MultModM,
                         ::testing::Values(
                             // (m1 - 1)^2 = 1 (mod m1), through the split branch.
                             MultCase{4294967086.0, 4294967086.0, 0.0, mod_m1, 1.0},
                             MultCase{4294944442.0, 4294944442.0, 4294944442.0, mod_m2, 0.0},
                             // A negative remainder is brought into [0, m).
                             MultCase{1.0, -1.0, 0.0, mod_m1, 4294967086.0},
                             // The lower threshold selects the split for large negative products.
                             MultCase{-4294967086.0, 4294967086.0, 0.0, mod_m1, 4294967086.0},
                             MultCase{0.0, 4294967086.0, 5.0, mod_m1, 5.0},
                             MultCase{1403580.0, 4294967086.0, 0.0, mod_m1, 4294967087.0 - 1403580.0}));

TEST(Truncate, TowardZeroWithoutUndefinedBehaviour) {
    EXPECT_EQ(arith::truncate(2.75), 2.0);
    EXPECT_EQ(arith::truncate(-2.75), -2.0);
    const double minus_half = arith::truncate(-0.5);
    EXPECT_EQ(minus_half, 0.0);
    // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign is tested separately: the result has to be
    // positive zero.
    EXPECT_FALSE(std::signbit(minus_half));
    // This is 2^52 - 0.5, the largest double that still has a fraction. The values below it in the
    // test are beyond any 64-bit integer, where a plain cast would be undefined, and must come
    // back unchanged.
    EXPECT_EQ(arith::truncate(4503599627370495.5), 4503599627370495.0);
    EXPECT_EQ(arith::truncate(1e300), 1e300);
    EXPECT_EQ(arith::truncate(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(arith::truncate(std::numeric_limits<double>::quiet_NaN())));
}

// The rule is only that such operands return: NaN and infinity end as NaN, while for a product
// that overflows no value is promised.
TEST(MultModM, NonFiniteOperandsGiveSomeDouble) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(mod_m1(nan, 1.0, 0.0)));
    EXPECT_TRUE(std::isnan(mod_m1(inf, 1.0, 0.0)));
    (void)mod_m1(1e300, 1e300, 0.0);  // must not trap
}

using Half = double[3];

// Jumps the default seed in place. Entries 0 to 2 are residues mod m1 and 3 to 5 mod m2, so the
// failing index also tells which half is wrong.
void expect_jump(const arith::JumpPair& J, const double (&expected)[6]) {
    double state[6] = {12345, 12345, 12345, 12345, 12345, 12345};
    arith::jump(state, J);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(state[k], expected[k]) << "entry " << k;
}

TEST(Jump, SecondStreamStart) {
    expect_jump(arith::stream_jump, {3692455944, 1366884236, 2968912127, 335948734, 4161675175, 475798818});
}

TEST(Jump, SecondSubstreamStart) {
    expect_jump(arith::substream_jump, {870504860, 2641697727, 884013853, 339352413, 2374306706, 3651603887});
}

TEST(MatVecModM, MayWriteOverItsInput) {
    // s is both input and output. Writing the first entry before the other rows have read it would
    // spoil them; the answers are the first half of SecondStreamStart.
    double s[3] = {12345, 12345, 12345};
    arith::_MatVecModM<arith::m1_int>(arith::stream_jump.first, s, s);
    EXPECT_EQ(s[0], 3692455944.0);
    EXPECT_EQ(s[1], 1366884236.0);
    EXPECT_EQ(s[2], 2968912127.0);
}

arith::StreamState default_stream() {
    // The braces zero the whole state first, so Anti and IncPrec are off unless a test sets them.
    arith::StreamState st{};
    const double seed[6] = {12345, 12345, 12345, 12345, 12345, 12345};
    arith::set_seed(st, seed);
    return st;
}

TEST(Draws, FirstValuesFromTheDefaultSeed) {
    // The three draws share one state, so their order matters: each expected value depends on the
    // steps before it.
    arith::StreamState st = default_stream();
    EXPECT_EQ(arith::u01(st), 0.12701112204657714);
    EXPECT_EQ(arith::u01(st), 0.3185275653967945);
    EXPECT_EQ(arith::u01(st), 0.3091860155832701);
}

TEST(Draws, AntitheticIsOneMinus) {
    arith::StreamState plain = default_stream();
    arith::StreamState anti = default_stream();
    anti.Anti = 7;  // any nonzero value switches it on
    // Both streams take one step per pass and so stay on the same state; the equality is exact,
    // with no tolerance.
    for (int n = 0; n < 100; ++n) EXPECT_EQ(arith::u01(anti), 1.0 - arith::u01(plain));
}

TEST(Draws, IncreasedPrecisionStaysInUnitInterval) {
    arith::StreamState st = default_stream();
    st.IncPrec = 1;
    for (int anti = 0; anti < 2; ++anti) {
        // The state is not reset between the two passes, so the antithetic draws go on from where
        // the plain ones ended. ASSERT ends the test at the first value out of range instead of
        // reporting thousands.
        st.Anti = anti;
        for (int n = 0; n < 10000; ++n) {
            const double u = arith::rand_u01(st);
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
        }
    }
}

TEST(Navigation, SubstreamsAndStreamStart) {
    arith::StreamState st = default_stream();
    arith::u01(st);
    // The draw above moved Cg but not Bg. The expected start is the jump of the seed itself, which
    // shows that the next substream is counted from Bg, not from the current state.
    arith::reset_next_substream(st);
    EXPECT_EQ(st.Cg[0], 870504860.0);
    EXPECT_EQ(st.Bg[5], 3651603887.0);
    EXPECT_EQ(st.Ig[0], 12345.0);
    // Moves Cg off the substream start, so that the reset below has something to undo.
    arith::u01(st);
    arith::reset_start_substream(st);
    EXPECT_EQ(st.Cg[0], 870504860.0);
    // Goes back to Ig and takes Bg along; with Cg alone restored, the next substream would be
    // counted from the wrong place.
    arith::reset_start_stream(st);
    EXPECT_EQ(st.Cg[0], 12345.0);
    EXPECT_EQ(st.Bg[0], 12345.0);
}

TEST(Streams, StartMovesThePackageSeed) {
    double package[6] = {12345, 12345, 12345, 12345, 12345, 12345};
    arith::StreamState first{}, second{};
    // Each call hands the package seed to the stream and then jumps it one stream ahead, so second
    // gets the start that SecondStreamStart expects.
    arith::start_stream(first, package);
    arith::start_stream(second, package);
    EXPECT_EQ(first.Ig[0], 12345.0);
    EXPECT_EQ(second.Ig[0], 3692455944.0);
    EXPECT_EQ(second.Cg[5], 475798818.0);
    EXPECT_EQ(second.Anti, 0);
}

// A probe over plain doubles with the comparisons Python makes on floats.
struct DoubleProbe {
    // Borrowed: the array has to outlive the probe.
    const double* v;
    int reads = 0;
    // NaN compares false and so counts as below the bound, which is why a seed of NaNs is valid in
    // the Rules cases.
    int at_least(int k, double bound) {
        ++reads;
        return v[k] >= bound ? 1 : 0;
    }
    int is_zero(int k) {
        ++reads;
        return v[k] == 0.0 ? 1 : 0;
    }
};

// index is the offending entry for a bound verdict, the first entry of the half (0 or 3) for a
// zero verdict, and 0 for a valid seed.
struct SeedCase {
    double seed[6];
    arith::SeedVerdict verdict;
    int index;
};

class CheckSeed : public ::testing::TestWithParam<SeedCase> {};

TEST_P(CheckSeed, AppliesTheRulesInOrder) {
    const SeedCase& t = GetParam();
    DoubleProbe probe{t.seed};
    const arith::SeedCheck result = arith::check_seed(probe);
    EXPECT_EQ(result.verdict, t.verdict);
    // For the other verdicts the index is not compared here; CheckState compares it in every case.
    if (t.verdict == arith::SeedVerdict::not_below_m1 || t.verdict == arith::SeedVerdict::not_below_m2) {
        EXPECT_EQ(result.index, t.index);
    }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
using V = arith::SeedVerdict;

// The bound rule covers all six entries before any half is tested for zero, so {m1, 0, 0, 0, 0, 0}
// is not_below_m1. 4294967000 is below m1 but not below m2, and fails only because it stands in
// the last half.
INSTANTIATE_TEST_SUITE_P(Rules, CheckSeed,
                         ::testing::Values(SeedCase{{4294967086, 1, 1, 4294944442, 1, 1}, V::valid, 0},
                                           SeedCase{{4294967087, 1, 1, 1, 1, 1}, V::not_below_m1, 0},
                                           SeedCase{{1, 1, 1, 4294944443, 1, 1}, V::not_below_m2, 3},
                                           SeedCase{{1, 1, 1, 1, 1, 4294967000}, V::not_below_m2, 5},
                                           SeedCase{{4294967087, 0, 0, 0, 0, 0}, V::not_below_m1, 0},
                                           SeedCase{{0, 0, 0, 0, 0, 0}, V::first_half_zero, 0},
                                           SeedCase{{1, 0, 0, 0, 0, 0}, V::last_half_zero, 3},
                                           SeedCase{{0, -0.0, 0, 1, 1, 1}, V::first_half_zero, 0},
                                           SeedCase{{0, 0, 1, 0, 0, 1}, V::valid, 0},
                                           SeedCase{{-1, -1, -1, -1, -1, -1}, V::valid, 0},
                                           SeedCase{{2.5, 1, 1, 1, 1, 1}, V::valid, 0},
                                           SeedCase{{nan, nan, nan, nan, nan, nan}, V::valid, 0}));

// The same rules read for a state: only integers below the moduli pass the
// bound rule, so the states a consumer takes are those reached from a seed.
class CheckState : public ::testing::TestWithParam<SeedCase> {};

TEST_P(CheckState, TakesOnlyStatesReachedFromASeed) {
    const SeedCase& t = GetParam();
    const arith::SeedCheck result = arith::check_state(t.seed);
    EXPECT_EQ(result.verdict, t.verdict);
    EXPECT_EQ(result.index, t.index);
}

const double inf = std::numeric_limits<double>::infinity();

// The bound verdicts here also stand for negative, fractional and NaN entries: 2.5 at entry 4 is
// not_below_m2. Negative zero passes the bound rule yet counts as zero in the half rule. A NaN at
// entry 3 is reported ahead of a first half of zeros.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckState,
    ::testing::Values(
        SeedCase{{4294967086, 0, 0, 0, 0, 4294944442}, V::valid, 0},
        SeedCase{{-0.0, 1, -0.0, -0.0, -0.0, 1}, V::valid, 0}, SeedCase{{1, nan, 1, 1, 1, 1}, V::not_below_m1, 1},
        SeedCase{{1, 1, 1, inf, 1, 1}, V::not_below_m2, 3}, SeedCase{{-inf, 1, 1, 1, 1, 1}, V::not_below_m1, 0},
        SeedCase{{1, 1, 1, 1, 1, 1e300}, V::not_below_m2, 5}, SeedCase{{1, 1, -1, 1, 1, 1}, V::not_below_m1, 2},
        SeedCase{{1, 1, 1, 1, 2.5, 1}, V::not_below_m2, 4}, SeedCase{{1, 1, 1, 1, 4294967086, 1}, V::not_below_m2, 4},
        SeedCase{{4294967087, 1, 1, 1, 1, 1}, V::not_below_m1, 0}, SeedCase{{0, 0, 0, nan, 1, 1}, V::not_below_m2, 3},
        SeedCase{{-0.0, 0, -0.0, 0, 5, 0}, V::first_half_zero, 0},
        SeedCase{{7, 0, 0, 0, -0.0, 0}, V::last_half_zero, 3}, SeedCase{{0, 0, 0, 0, 0, 0}, V::first_half_zero, 0}));

TEST(CheckSeed, ZeroTestStopsAtFirstNonzeroEntry) {
    const double seed[6] = {0, 5, 0, 7, 0, 0};
    DoubleProbe probe{seed};
    EXPECT_EQ(arith::check_seed(probe).verdict, V::valid);
    // Six reads for the bounds, two in the first half (0, then 5) and one in the second (7).
    EXPECT_EQ(probe.reads, 6 + 2 + 1);
}

// The integer product for residue vectors must give the doubles that the
// steps of _MultModM give; mat_vec_doubles is those steps.
using MatVecFunction = void (*)(const arith::ResidueMatrix&, const double*, double*);

// fast and slow have to be for the same modulus m, which also sets the range of the random
// entries.
struct JumpCase {
    const arith::ResidueMatrix* A;
    double m;
    MatVecFunction fast, slow;
};

// Keeps the address of A, so A must be an object that lives as long as the test cases, not a
// temporary.
constexpr JumpCase first_half(const arith::ResidueMatrix& A) {
    return {&A, arith::_m1, arith::_MatVecModM<arith::m1_int>, arith::mat_vec_doubles<arith::m1_int>};
}
constexpr JumpCase second_half(const arith::ResidueMatrix& A) {
    return {&A, arith::_m2, arith::_MatVecModM<arith::m2_int>, arith::mat_vec_doubles<arith::m2_int>};
}

class ResidueProduct : public ::testing::TestWithParam<JumpCase> {};

TEST_P(ResidueProduct, EqualsTheStepsInDoubles) {
    const JumpCase& t = GetParam();
    // The start must not be zero: xorshift maps zero to itself, and every later value would be
    // zero too.
    std::uint64_t x = 88172645463325252ull;  // xorshift: a fixed, cheap source
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    const double m = t.m;
    // The ends of the residue range, and both sides of 2^17 or the value 2^31, which random
    // residues would seldom hit.
    const double edges[] = {0.0, 1.0, 2.0, m - 2.0, m - 1.0, 131071.0, 131072.0, 2147483648.0};
    for (int n = 0; n < 20000; ++n) {
        double s[3];
        for (double& e : s) {
            const std::uint64_t r = next();
            // The two lowest bits choose an edge value about one time in four, and the next three
            // say which: r = 20 gives edges[5] = 131071. Otherwise the bits from the eighth up
            // give a residue in [0, m).
            e = (r & 3) == 0 ? edges[(r >> 2) % 8] : static_cast<double>((r >> 8) % static_cast<std::uint64_t>(m));
        }
        double fast[3], slow[3];
        t.fast(*t.A, s, fast);
        t.slow(*t.A, s, slow);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(fast[k], slow[k]) << s[0] << " " << s[1] << " " << s[2];
    }
}

// first goes with m1 and second with m2; a crossed pair would reduce by the wrong modulus.
INSTANTIATE_TEST_SUITE_P(JumpMatrices, ResidueProduct,
                         ::testing::Values(first_half(arith::substream_jump.first),
                                           second_half(arith::substream_jump.second),
                                           first_half(arith::stream_jump.first),
                                           second_half(arith::stream_jump.second)));

// Unlike ==, this tells -0.0 from 0.0 and lets a NaN equal itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ResidueProduct, OtherVectorsTakeTheStepsInDoubles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In each row the first entry is what makes it no residue vector: negative zero, a fraction, a
    // negative, m1 itself, NaN or a huge value. The integer product cannot stand in for the
    // doubles there.
    const double odd[][3] = {{-0.0, 5.0, 7.0}, {2.5, 1.0, 1.0},   {-1.0, 1.0, 1.0},  {arith::_m1, 1.0, 1.0},
                             {nan, 1.0, 1.0},  {1e300, 1.0, 1.0}, {-1e300, 3.0, 1.0}};
    for (const auto& s : odd) {
        double fast[3], slow[3];
        arith::_MatVecModM<arith::m1_int>(arith::substream_jump.first, s, fast);
        arith::mat_vec_doubles<arith::m1_int>(arith::substream_jump.first, s, slow);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(fast[k], slow[k])) << s[0] << " entry " << k;
    }
}

TEST(Pick, IsABitExactChoice) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third argument is returned when the first is less than the second, otherwise the fourth.
    // Zeros of opposite sign show which one came back, as == would not; equal operands give the
    // fourth.
    EXPECT_TRUE(same_bits(arith::pick_if_less(1.0, 2.0, -0.0, 0.0), -0.0));
    EXPECT_TRUE(same_bits(arith::pick_if_less(2.0, 1.0, -0.0, 0.0), 0.0));
    EXPECT_TRUE(same_bits(arith::pick_if_less(1.0, 1.0, -0.0, 0.0), 0.0));
    EXPECT_TRUE(std::isnan(arith::pick_if_less(1.0, 2.0, nan, 1.0)));
    // Comparisons with NaN are false.
    EXPECT_EQ(arith::pick_if_less(nan, 1.0, 5.0, 1.0), 1.0);
    EXPECT_EQ(arith::pick_if_less(1.0, nan, 5.0, 1.0), 1.0);
    EXPECT_TRUE(same_bits(arith::pick_if_less(-0.0, 0.0, 5.0, -0.0), -0.0));  // -0.0 < 0.0 is false
}

}  // namespace

// --- powers of the one-step matrices ---------------------------------------

namespace {

// A^(2^k) by k squarings.
arith::ResidueMatrix pow2(const arith::ResidueMatrix& A, int k, std::uint64_t m) {
    // R starts as A^(2^0), so k = 0 returns A itself; each pass doubles the exponent, and k = 3
    // gives A^8.
    arith::ResidueMatrix R = A;
    for (int i = 0; i < k; ++i) R = arith::mat_mul(R, R, m);
    return R;
}

}  // namespace

TEST(MatPow, StoredJumpMatricesArePowersOfTheStep) {
    struct Case {
        const arith::ResidueMatrix* stored;
        const arith::ResidueMatrix* step;
        int log2_steps;
        std::uint64_t m;
    };
    const Case cases[] = {
        {&arith::substream_jump.first, &arith::A1_step, 76, arith::m1_int},
        {&arith::substream_jump.second, &arith::A2_step, 76, arith::m2_int},
        {&arith::stream_jump.first, &arith::A1_step, 127, arith::m1_int},
        {&arith::stream_jump.second, &arith::A2_step, 127, arith::m2_int},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pow2(*c.step, c.log2_steps, c.m), *c.stored) << c.log2_steps;
        // The same power from the exponent as words: 2^76 or 2^127.
        std::uint64_t words[2] = {0, 0};
        // The lowest word comes first: 76 sets bit 12 of words[1], and 127 sets bit 63. The one
        // has to be 64 bits wide, since shifting an int that far is undefined.
        words[c.log2_steps / 64] = std::uint64_t{1} << (c.log2_steps % 64);
        EXPECT_EQ(arith::mat_pow_words(*c.step, words, 2, c.m), *c.stored) << c.log2_steps;
    }
}

TEST(MatPow, PowersAddUp) {
    // A^a * A^b = A^(a+b), over exponents that need both the word loop and
    // the early stop.
    const std::uint64_t a = 0x9e3779b97f4a7c15u, b = 12345;
    const arith::ResidueMatrix Aa = arith::mat_pow(arith::A2_step, a, arith::m2_int);
    const arith::ResidueMatrix Ab = arith::mat_pow(arith::A2_step, b, arith::m2_int);
    // The identity holds only while a + b does not wrap at 2^64, and with these two values it does
    // not.
    EXPECT_EQ(arith::mat_mul(Aa, Ab, arith::m2_int), arith::mat_pow(arith::A2_step, a + b, arith::m2_int));
    // Zero words above the exponent must leave the result as the one-word power gives it.
    const std::uint64_t words[3] = {a, 0, 0};
    EXPECT_EQ(arith::mat_pow_words(arith::A2_step, words, 3, arith::m2_int), Aa);
    EXPECT_EQ(arith::mat_pow(arith::A1_step, 0, arith::m1_int), arith::identity_matrix());
}

TEST(MatPow, MatVecIsOneStepOfTheRecurrence) {
    arith::StreamState st = default_stream();
    // The same seed as default_stream, kept as integers: v1 follows the half mod m1 and v2 the
    // half mod m2.
    std::uint64_t v1[3] = {12345, 12345, 12345}, v2[3] = {12345, 12345, 12345};
    for (int n = 0; n < 1000; ++n) {
        arith::u01(st);
        // The vector is input and output at once, so mat_vec must read all of it before it writes.
        arith::mat_vec<arith::m1_int>(arith::A1_step, v1, v1);
        arith::mat_vec<arith::m2_int>(arith::A2_step, v2, v2);
    }
    for (int k = 0; k < 3; ++k) {
        // Residues below 2^32 convert to double exactly, so a single wrong step among the 1000
        // would show up.
        EXPECT_EQ(static_cast<double>(v1[k]), st.Cg[k]);
        EXPECT_EQ(static_cast<double>(v2[k]), st.Cg[3 + k]);
    }
}
