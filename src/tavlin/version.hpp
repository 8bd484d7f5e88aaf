// The import-time check that the running interpreter is the one the module
// was built for. Plain C++ so that it can be unit-tested.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>

namespace tavlin::version {

// Room for "major.minor" with any two ints, sign included, and the
// terminator: the formatting can never truncate, whatever a compiler assumes
// about the numbers.
constexpr std::size_t text_size = 2 * (std::numeric_limits<int>::digits10 + 2) + 2;

struct MajorMinor {
    int major = -1;
    int minor = -1;
};

// Reads "major.minor" from the start of an interpreter version text such as
// "3.10.4 (main, ...)"; a text that does not start so gives {-1, -1}.
inline MajorMinor parse(const char* text) noexcept {
    MajorMinor v;
    int major = 0, minor = 0;
    const char* p = text;
    if (!p || *p < '0' || *p > '9') return v;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (major > 1000) return v;
        major = major * 10 + (*p - '0');
    }
    if (*p != '.') return v;
    ++p;
    if (*p < '0' || *p > '9') return v;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (minor > 1000) return v;
        minor = minor * 10 + (*p - '0');
    }
    v.major = major;
    v.minor = minor;
    return v;
}

// Whole numbers are compared: 3.1 and 3.10 differ, 3.12 and 3.13 differ.
inline bool mismatch(int built_major, int built_minor, const char* running) noexcept {
    const MajorMinor v = parse(running);
    return v.major != built_major || v.minor != built_minor;
}

// "major", point, "minor": the build's version text for the warning.
inline void major_minor_text(int major, int minor, char (&buf)[text_size]) noexcept {
    std::snprintf(buf, sizeof buf, "%d.%d", major, minor);
}

// "major.minor" of the running interpreter, for the warning's text.
inline void running_text(const char* running, char (&buf)[text_size]) noexcept {
    const MajorMinor v = parse(running);
    if (v.major < 0) {
        std::snprintf(buf, sizeof buf, "%.8s", running ? running : "");
    } else {
        major_minor_text(v.major, v.minor, buf);
    }
}

}  // namespace tavlin::version
