// Words of whole steps and the sequential bulk fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "arithmetic/fill.hpp"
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

TEST(Words, AreTheStepsCombinedIntegerLessOne) {
    // From six times 12345 the first value is 0.12701112204657714, so
    // z = 0.12701112204657714 * 4294967088.
    StreamState st = at(12345.0, 1, 1);  // switches play no part
    StreamState twin = at(12345.0);
    const std::uint32_t w = step_word(st);
    EXPECT_EQ(static_cast<double>(w + 1u) * _norm, u01(twin));
    EXPECT_EQ(w, static_cast<std::uint32_t>(std::llround(0.12701112204657714 * 4294967088.0)) - 1u);
    EXPECT_EQ(std::memcmp(st.Cg, twin.Cg, sizeof st.Cg), 0);
}

TEST(Words, SixtyFourBitsAreTwoStepsHighFirst) {
    StreamState a = at(12345.0), b = at(12345.0);
    const std::uint64_t high = step_word(b);
    const std::uint64_t low = step_word(b);
    EXPECT_EQ(step_word64(a), high << 32 | low);
}

TEST(Words, OddCombinedValuesGiveFixedWords) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(word_of(1.0), 0u);
    EXPECT_EQ(word_of(4294967087.0), 4294967086u);
    EXPECT_EQ(word_of(2.75), 1u);                   // truncated
    EXPECT_EQ(word_of(0.0), 0xFFFFFFFFu);           // -1 modulo 2^32
    EXPECT_EQ(word_of(-4294967296.0 * 3 + 6), 5u);  // modulo 2^32
    EXPECT_EQ(word_of(4294967296.0 + 8), 7u);
    EXPECT_EQ(word_of(nan), 0u);
    EXPECT_EQ(word_of(inf), 0u);
    EXPECT_EQ(word_of(-inf), 0u);
    EXPECT_EQ(word_of(1e300), 0u);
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
