// The import-time interpreter version comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "tavlin/version.hpp"

namespace version = tavlin::version;

// Each case pairs a major and minor number with the running interpreter's version text and the
// expected verdict, which the parameterised test checks against version::mismatch. The later tests
// cover the short texts, written into caller-owned buffers of version::text_size chars.
struct VersionCase {
    int major, minor;
    const char* running;
    bool mismatch;
};

class VersionMismatch : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionMismatch, ComparesWholeNumbers) {
    const VersionCase& t = GetParam();
    EXPECT_EQ(version::mismatch(t.major, t.minor, t.running), t.mismatch) << t.running;
}

// The 3.1 and 3.10 pairs fail a plain prefix comparison: "3.1" begins "3.10.4", yet minor 1 is not
// 10. Patch numbers and trailing build text are ignored, while empty, unparsable and null texts
// count as mismatches.
INSTANTIATE_TEST_SUITE_P(Cases, VersionMismatch,
                         ::testing::Values(VersionCase{3, 12, "3.12.1 (main, Jan 1 2024)", false},
                                           VersionCase{3, 12, "3.13.0 (main)", true}, VersionCase{3, 1, "3.10.4", true},
                                           VersionCase{3, 10, "3.1.4", true}, VersionCase{3, 6, "3.6.15", false},
                                           VersionCase{3, 5, "3.6.15", true}, VersionCase{3, 6, "", true},
                                           VersionCase{3, 6, "garbage", true}, VersionCase{3, 6, nullptr, true}));

TEST(RunningText, ShortFormForTheWarning) {
    char buf[version::text_size];
    version::running_text("3.13.0 (main, Oct 2024)", buf);
    EXPECT_STREQ(buf, "3.13");
    // Text without a leading version is cut at its first space instead.
    version::running_text("nonsense text", buf);
    EXPECT_STREQ(buf, "nonsense");
    version::running_text("1000.1009 (main)", buf);
    EXPECT_STREQ(buf, "1000.1009");
}

TEST(MajorMinorText, AnyTwoIntsFitWhole) {
    char buf[version::text_size];
    version::major_minor_text(3, 15, buf);
    EXPECT_STREQ(buf, "3.15");
    version::major_minor_text(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), buf);
    EXPECT_STREQ(
        buf, (std::to_string(std::numeric_limits<int>::min()) + "." + std::to_string(std::numeric_limits<int>::max()))
                 .c_str());
    // Two minimum ints give the longest text: with 32-bit int, 11 + 1 + 11 characters plus the
    // terminator make 24, so text_size must be exactly that.
    version::major_minor_text(std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), buf);
    EXPECT_EQ(std::strlen(buf) + 1, version::text_size);
}
