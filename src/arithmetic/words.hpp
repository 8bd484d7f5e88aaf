// Integer words from whole steps of the generator, for consumers that want
// bits rather than a value in (0, 1): every value of 32 (64) bits with
// probability exactly 2^-32 (2^-64), given uniform steps.
//
// A step gives a digit d = z - 1 in [0, m1), m1 = _m1 = 4294967087, where z
// in [1, m1] is the step's combined integer. Digits of successive steps are
// read as one number in base m1, first step most significant:
//
//   32 bits: v = a*m1 + b            in [0, m1^2), m1^2 = 2^64 - 418*2^32 + 43681
//   64 bits: v = (a*m1 + b)*m1 + c   in [0, m1^3), m1^3 = (2^32 - 627)*2^64 + r,
//                                    0 < r = 131043*2^32 - 9129329 < 2^64
//
// v is uniform on its range. Below the largest multiple of 2^32 (2^64) not
// above m1^2 (m1^3), that is below (2^32 - 418)*2^32 (below (2^32 - 627)*2^64),
// v mod 2^32 (2^64) takes every value equally often; such a v is accepted
// and gives the word. A v at or above it is rejected and as many new steps
// are taken (probability 43681/m1^2 < 2.4e-15, r/m1^3 < 7.2e-15).
//
// Rejection is bounded: the attempt_limit-th attempt is taken whatever it
// is, so that a state that always rejects (all zeros, which stores of raw
// fields can reach) still gives a word. A state of the generator gets there
// only after attempt_limit - 1 rejections in a row, with probability below
// 1e-97, so the words are uniform to far within any measurable bias.
//
// The switches play no part. Only unsigned 64-bit arithmetic is used, so
// the words are the same on every platform and byte order.
#pragma once

#include <cmath>
#include <cstdint>

#include "arithmetic/generator.hpp"

namespace tavlin::arith {

// The digit of one step's combined integer z: z - 1, in [0, _m1) for
// residue states. An odd state's z (NaN, fractional, negative, huge) still
// gives a fixed digit on every platform: z - 1 truncated toward zero and
// taken modulo 2^32, or 0 when that is not finite or not below 2^63 in
// magnitude. Such a digit may reach 2^32 - 1; the words below are defined
// (and overflow nothing) for every 32-bit digit.
inline std::uint32_t digit_of(double z) noexcept {
    const double w = z - 1.0;
    if (w >= 0.0 && w < 4294967296.0) return static_cast<std::uint32_t>(w);
    if (!(std::fabs(w) < 9223372036854775808.0)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(w)));
}

inline std::uint32_t step_digit(StreamState& st) noexcept { return digit_of(step(st)); }

namespace words {

constexpr std::uint64_t m1 = 4294967087u;
// The accepted v: below (2^32 - 418) * 2^32, and for 64 bits below
// (2^32 - 627) * 2^64, tested on v's part above 2^64.
constexpr std::uint64_t limit32 = (std::uint64_t{1} << 32) - 418u;
constexpr std::uint64_t limit64_high = (std::uint64_t{1} << 32) - 627u;
constexpr int attempt_limit = 8;

static_assert(m1 * m1 == 0xFFFFFE5E0000AAA1u, "m1^2 = 2^64 - 418*2^32 + 43681 (209^2)");
static_assert(m1 * m1 - limit32 * (std::uint64_t{1} << 32) == 43681u, "the rejected part of [0, m1^2)");

// The 96-bit number x*m1 + c (x below 2^64, c below 2^32) as high and low
// 64-bit parts, by 32-bit limbs: no wider type needed, no overflow.
struct Wide {
    std::uint64_t high, low;
};

constexpr Wide mul_add(std::uint64_t x, std::uint64_t c) noexcept {
    const std::uint64_t lo = (x & 0xFFFFFFFFu) * m1 + c;  // < 2^64: (2^32-1)*m1 + 2^32 - 1
    const std::uint64_t mid = (x >> 32) * m1;             // the part weighing 2^32
    const std::uint64_t t = (mid & 0xFFFFFFFFu) + (lo >> 32);
    return Wide{(mid >> 32) + (t >> 32), (t << 32) | (lo & 0xFFFFFFFFu)};
}

static_assert(mul_add(m1* m1, 0).high == limit64_high &&
                  mul_add(m1 * m1, 0).low == 131043u * (std::uint64_t{1} << 32) - 9129329u,
              "m1^3 = (2^32 - 627)*2^64 + 131043*2^32 - 9129329");

}  // namespace words

// One 32-bit word from the steps' combined integers that next() returns:
// two steps per attempt.
template <class Next>
inline std::uint32_t word32(Next&& next) noexcept {
    std::uint64_t v = 0;
    for (int attempt = 1; attempt <= words::attempt_limit; ++attempt) {
        const std::uint64_t a = digit_of(next());
        v = a * words::m1 + digit_of(next());  // < 2^64 for any 32-bit digits
        if ((v >> 32) < words::limit32) break;
    }
    return static_cast<std::uint32_t>(v);
}

// One 64-bit word: three steps per attempt.
template <class Next>
inline std::uint64_t word64(Next&& next) noexcept {
    words::Wide v{0, 0};
    for (int attempt = 1; attempt <= words::attempt_limit; ++attempt) {
        const std::uint64_t a = digit_of(next());
        const std::uint64_t x = a * words::m1 + digit_of(next());
        v = words::mul_add(x, digit_of(next()));
        if (v.high < words::limit64_high) break;
    }
    return v.low;
}

// The words of a plain state's own steps.
inline std::uint32_t step_word32(StreamState& st) noexcept {
    return word32([&st]() noexcept { return step(st); });
}
inline std::uint64_t step_word64(StreamState& st) noexcept {
    return word64([&st]() noexcept { return step(st); });
}

}  // namespace tavlin::arith
