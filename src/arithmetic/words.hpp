// Integer words from whole steps of the generator, for consumers that want
// bits rather than a value in (0, 1): every value of 32 (64) bits with
// probability exactly 2^-32 (2^-64), given uniform steps, at about one step
// per 32-bit word and two per 64-bit word.
//
// A step gives a digit d = z - 1 in [0, m1), m1 = _m1 = 4294967087, where z
// in [1, m1] is the step's combined integer. The consumer keeps a pool: a
// value x and a range r with x uniform on [0, r), independent of every word
// it has given (an empty pool is x = 0, r = 1). A word of w bits (w = 32 or
// 64) is taken so:
//
//   1. while r < 2^(w+32): x = x*m1 + d, r = r*m1, d the next step's digit;
//   2. q = floor(r / 2^w) * 2^w;
//   3. x < q: the word is x mod 2^w; x = x div 2^w, r = q / 2^w;
//      else (rejected): x = x - q, r = r - q, and on at step 1.
//
// Exactness, given uniform digits independent of the pool: in step 1,
// x*m1 + d takes each value of [0, r*m1) for exactly one pair (x, d), so it
// is uniform there. In step 3, given x < q, x is uniform on [0, q), which
// is the product [0, q/2^w) x [0, 2^w) of x div 2^w and x mod 2^w: the word
// is uniform on the 2^w values and independent of the leftover, which is
// uniform on [0, q/2^w). Given x >= q, x - q is uniform on [0, r - q). So
// after every word the pool is again x uniform on [0, r), independent of
// the words so far, and each word is independent of the words before it.
// Nothing is thrown away but the rejected event's share of the range.
//
// Bounds: step 1 multiplies only when r < 2^(w+32) <= 2^96, so r*m1 and
// x*m1 + d stay below 2^128; r never reaches 2^128. When a word is taken
// r >= 2^(w+32), so a rejection has probability (r mod 2^w)/r < 2^-32, and
// each digit adds log2(m1) = 32 - 7.0e-8 bits to the pool: in the long run
// a 32-bit word costs 32/log2(m1) = 1.0000000022 steps, a 64-bit word
// 2.0000000044 (rejections move that by less than 1e-9).
//
// Rejection is bounded: after rejection_limit rejections in a row for one
// word the next x is taken whatever it is (x = x div 2^w, r = r div 2^w + 1,
// which keeps x < r), so that a state that always rejects (all zeros,
// which stores of raw fields can reach) still gives a word. Uniform digits
// get there with probability below 2^-256.
//
// The switches play no part. Only unsigned 64-bit arithmetic is needed (a
// 128-bit type where the compiler has one), so the words are the same on
// every platform and byte order.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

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
constexpr int rejection_limit = 8;
constexpr std::uint64_t low32 = 0xFFFFFFFFu;

// An unsigned 128-bit number as two 64-bit halves: the same layout on
// every platform, whatever the compiler offers.
struct U128 {
    std::uint64_t hi, lo;
};

constexpr bool less(U128 a, U128 b) noexcept { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }

// a - b for b <= a.
constexpr U128 minus(U128 a, U128 b) noexcept { return U128{a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo}; }

// x*m + d by 32-bit limbs, m and d below 2^32; exact when the result is
// below 2^128 (the pool's bound), and wrapping, never undefined, beyond.
constexpr U128 mul_add_split(U128 x, std::uint64_t m, std::uint64_t d) noexcept {
    const std::uint64_t p0 = (x.lo & low32) * m + d;         // <= (2^32-1)^2 + 2^32-1 < 2^64
    const std::uint64_t p1 = (x.lo >> 32) * m + (p0 >> 32);  // likewise
    return U128{x.hi * m + (p1 >> 32), (p1 << 32) | (p0 & low32)};
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 wide_type;
inline U128 mul_add(U128 x, std::uint64_t m, std::uint64_t d) noexcept {
    const wide_type v = ((static_cast<wide_type>(x.hi) << 64) | x.lo) * m + d;
    return U128{static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)};
}
#else
// MSVC and other compilers without a 128-bit type.
inline U128 mul_add(U128 x, std::uint64_t m, std::uint64_t d) noexcept { return mul_add_split(x, m, d); }
#endif

static_assert(mul_add_split(U128{0, m1 * m1}, m1, 0).hi == (std::uint64_t{1} << 32) - 627u,
              "m1^3 = (2^32 - 627)*2^64 + 131043*2^32 - 9129329");
static_assert(mul_add_split(U128{0, m1 * m1}, m1, 0).lo == 131043u * (std::uint64_t{1} << 32) - 9129329u,
              "m1^3 = (2^32 - 627)*2^64 + 131043*2^32 - 9129329");

}  // namespace words

// A consumer's pool of digits: value uniform on [0, range), 0 <= value <
// range < 2^128. Zeroed memory (range 0) counts as empty.
struct WordPool {
    words::U128 value;
    words::U128 range;
};
static_assert(std::is_trivially_copyable<WordPool>::value, "copied as a whole");

constexpr WordPool empty_pool() noexcept { return WordPool{{0, 0}, {0, 1}}; }

// A pool that no word rule made (zeroed, or value not below range) is
// emptied before use; every store checks its pools, so only fresh memory
// gets here.
inline void check_pool(WordPool& p) noexcept {
    if (!words::less(p.value, p.range)) p = empty_pool();
}

// A digit in [0, m1) of any combined integer: odd states' digits (which
// may reach 2^32 - 1) are brought below m1, so that x stays below r.
inline std::uint64_t pool_digit(double z) noexcept {
    const std::uint64_t d = digit_of(z);
    return d >= words::m1 ? d - words::m1 : d;
}

namespace words {

// Whether a word of Bits bits needs another digit first: r < 2^(Bits+32).
template <int Bits>
constexpr bool needs_digit(U128 r) noexcept {
    static_assert(Bits == 32 || Bits == 64, "words of 32 or 64 bits");
    return Bits == 32 ? r.hi == 0 : r.hi <= low32;
}

inline void add_digit(WordPool& p, std::uint64_t d) noexcept {
    p.value = mul_add(p.value, m1, d);
    p.range = mul_add(p.range, m1, 0);
}

// The largest multiple of 2^Bits not above r.
template <int Bits>
constexpr U128 accepted(U128 r) noexcept {
    return Bits == 32 ? U128{r.hi, r.lo & ~low32} : U128{r.hi, 0};
}

template <int Bits>
constexpr U128 shifted(U128 v) noexcept {
    return Bits == 32 ? U128{v.hi >> 32, (v.hi << 32) | (v.lo >> 32)} : U128{0, v.hi};
}

template <int Bits>
constexpr std::uint64_t low_bits(U128 v) noexcept {
    return Bits == 32 ? (v.lo & low32) : v.lo;
}

// Step 3 once the range is large enough: the word into `word` and true, or
// false with the rejected share removed (forced after `rejected` reaches
// the limit).
template <int Bits>
inline bool try_word(WordPool& p, int rejected, std::uint64_t& word) noexcept {
    const U128 q = accepted<Bits>(p.range);
    if (less(p.value, q)) {
        word = low_bits<Bits>(p.value);
        p.value = shifted<Bits>(p.value);
        p.range = shifted<Bits>(q);
        return true;
    }
    if (rejected >= rejection_limit) {
        word = low_bits<Bits>(p.value);
        p.value = shifted<Bits>(p.value);
        const U128 r = shifted<Bits>(p.range);
        p.range = U128{r.hi + (r.lo == ~std::uint64_t{0} ? 1u : 0u), r.lo + 1};
        return true;
    }
    p.value = minus(p.value, q);
    p.range = minus(p.range, q);
    return false;
}

}  // namespace words

// One word of Bits bits from the pool, taking digits from digit() (each in
// [0, m1)) as the rule above needs them.
template <int Bits, class Digit>
inline std::uint64_t pool_word(WordPool& p, Digit&& digit) noexcept {
    check_pool(p);
    std::uint64_t word = 0;
    for (int rejected = 0;; ++rejected) {
        while (words::needs_digit<Bits>(p.range)) words::add_digit(p, digit());
        if (words::try_word<Bits>(p, rejected, word)) return word;
    }
}

// The words of a plain state's own steps.
inline std::uint32_t step_word32(StreamState& st, WordPool& p) noexcept {
    return static_cast<std::uint32_t>(pool_word<32>(p, [&st]() noexcept { return pool_digit(step(st)); }));
}
inline std::uint64_t step_word64(StreamState& st, WordPool& p) noexcept {
    return pool_word<64>(p, [&st]() noexcept { return pool_digit(step(st)); });
}

}  // namespace tavlin::arith
