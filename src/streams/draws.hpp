// A stream's draws, through its look-ahead: what every way of drawing a
// stream of the class's own takes (RandU01 and RandInt here; tavlinx's
// arrays, bit generator and Random), so that all of them hand out one
// sequence in one order, value for value that of single steps.
//
// Every other reader of the current state Cg settles the stream first,
// and every writer stores through arith::place(), which drops the
// look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arithmetic/generator.hpp"
#include "arithmetic/lookahead.hpp"
#include "arithmetic/words.hpp"
#include "streams/stream.hpp"

namespace tavlin::streams {

// The next step's combined integer when the look-ahead holds none: one
// step, or, for a stream in bulk use, the first of a new fill.
double next_step_slow(TavlinObject* s) noexcept;

// The look-ahead's next n steps, not yet taken, or null when it holds fewer.
// The count is read once and checked against the capacity: threads racing
// on one stream may get wrong values, but never a read outside the block.
inline const double* peek(TavlinObject* s, std::uint32_t n) noexcept {
    const std::uint32_t i = s->st.ahead_next;
    const std::uint32_t count = s->st.ahead_count;
    const arith::LookAhead* b = s->ahead.load(std::memory_order_relaxed);
    if (b && count <= arith::LookAhead::capacity && i < count && count - i >= n) return b->z + i;
    return nullptr;
}

// Takes the n steps that peek() found.
inline void take(TavlinObject* s, std::uint32_t n) noexcept { s->st.ahead_next += n; }

inline double next_step(TavlinObject* s) noexcept {
    if (const double* z = peek(s, 1)) {
        take(s, 1);
        return *z;
    }
    return next_step_slow(s);
}

// The general paths of the draws below, by next_step; each draw's own
// fast path is for the look-ahead holding all the steps it takes, and
// hands over to these without having taken any.
double next_u01_slow(TavlinObject* s) noexcept;
double next_u01d_slow(TavlinObject* s) noexcept;
std::uint32_t next_word32_slow(TavlinObject* s, arith::WordPool& pool) noexcept;
std::uint64_t next_word64_slow(TavlinObject* s, arith::WordPool& pool) noexcept;

// One step's value, as arith::u01 gives it.
inline double next_u01(TavlinObject* s) noexcept {
    if (const double* z = peek(s, 1)) {
        take(s, 1);
        return arith::scaled(z[0], s->st.Anti);
    }
    return next_u01_slow(s);
}

// A value of increased precision from two steps, as arith::u01d gives it.
inline double next_u01d(TavlinObject* s) noexcept {
    if (const double* z = peek(s, 2)) {
        take(s, 2);
        const std::int32_t anti = s->st.Anti;
        return arith::combine_precise(arith::scaled(z[0], anti), arith::scaled(z[1], anti), anti);
    }
    return next_u01d_slow(s);
}

// The way a draw's branch usually goes, for the compilers that take the
// hint: the fast path then runs straight through.
inline bool usually(bool c) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_expect(c, 1) != 0;
#else
    return c;
#endif
}

// RandU01's value when the plain draw's count (StreamState's ready) does
// not cover the next step: a switch is on, was flipped since the fill, or
// the block holds no more steps.
double next_value_slow(TavlinObject* s) noexcept;

// RandU01's value under the switches: numpy's next_double, once per value.
// With both switches off and the block holding the next step, one compare
// and a read. The index is read once and ready never exceeds the capacity,
// so threads racing on one stream may get wrong values, but never a read
// outside the block.
inline double next_value(TavlinObject* s) noexcept {
    const std::uint32_t i = s->st.ahead_next;
    const arith::LookAhead* b = s->ahead.load(std::memory_order_relaxed);
    if (usually(i < s->st.ready && b != nullptr)) {
        s->st.ahead_next = i + 1;
        return b->z[i] * arith::_norm;
    }
    return next_value_slow(s);
}

// A block step's digit: its z is an integer in [1, _m1], which converts
// exactly (arith::pool_digit gives the same for such z).
// The signed conversion is one instruction where the unsigned one branches.
inline std::uint64_t block_digit(double z) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(z)) - 1u;
}

// The words of arithmetic/words.hpp from a consumer's pool. The fast paths
// are for the usual word: a pool whose value and range fit in 64 bits (as
// every word leaves them), the digits it needs (one for 32 bits, two for
// 64) in the look-ahead, and no rejection. Anything else (a rejection,
// about one word in 4*10^8 that needs another digit, the first words of
// an empty pool) goes the general way, which takes the same steps.
//
// numpy calls once per word, so the pool's value and range are each a
// chain from call to call through memory, and the time of a word is that
// chain's: the fast paths keep each link to one product and an addition,
// whose high half is the new value. For 32 bits, with x*m1 + d below
// 2^96, (x*m1 + d)*2^32 = x*(m1*2^32) + d*2^32 is below 2^128: its high
// half is (x*m1 + d) div 2^32, the pool's next value, and the top of its
// low half the word; the range's high half likewise is q / 2^32, and
// x*m1 + d < q exactly when the new value is below it (q is a multiple of
// 2^32). For 64 bits, x*m1^2 + (d0*m1 + d1) takes both digits in one
// product (m1^2 < 2^64), its high half the new value, its low half the
// word.
inline std::uint32_t next_word32(TavlinObject* s, arith::WordPool& pool) noexcept {
#if defined(__SIZEOF_INT128__)
    using wide = arith::words::wide_type;
    constexpr std::uint64_t m1_high = arith::words::m1 << 32;
    if ((pool.value.hi | pool.range.hi) == 0) {
        if (const double* z = peek(s, 1)) {
            const wide x = static_cast<wide>(pool.value.lo) * m1_high + (block_digit(z[0]) << 32);
            const std::uint64_t value = static_cast<std::uint64_t>(x >> 64);
            const std::uint64_t range = static_cast<std::uint64_t>((static_cast<wide>(pool.range.lo) * m1_high) >> 64);
            // range >= 2^32 (the pool needed one digit only) and x accepted.
            if ((range >> 32) != 0 && value < range) {
                take(s, 1);
                pool.value.lo = value;
                pool.range.lo = range;
                return static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) >> 32);
            }
        }
    }
#else
    namespace w = arith::words;
    if (pool.range.hi == 0) {
        if (const double* z = peek(s, 1)) {
            arith::WordPool p = pool;
            w::add_digit(p, block_digit(z[0]));
            std::uint64_t word;
            if (!w::needs_digit<32>(p.range) && w::less(p.value, p.range) && w::try_word<32>(p, 0, word)) {
                take(s, 1);
                pool = p;
                return static_cast<std::uint32_t>(word);
            }
        }
    }
#endif
    return next_word32_slow(s, pool);
}

inline std::uint64_t next_word64(TavlinObject* s, arith::WordPool& pool) noexcept {
#if defined(__SIZEOF_INT128__)
    using wide = arith::words::wide_type;
    constexpr std::uint64_t m1_squared = arith::words::m1 * arith::words::m1;
    if ((pool.value.hi | pool.range.hi) == 0) {
        if (const double* z = peek(s, 2)) {
            // Below 2^64 * m1^2 < 2^128: two digits, no overflow.
            const wide x = static_cast<wide>(pool.value.lo) * m1_squared +
                           (block_digit(z[0]) * arith::words::m1 + block_digit(z[1]));
            const std::uint64_t value = static_cast<std::uint64_t>(x >> 64);
            const std::uint64_t range =
                static_cast<std::uint64_t>((static_cast<wide>(pool.range.lo) * m1_squared) >> 64);
            // r >= 2^96 (two digits were enough) and x below q = range * 2^64.
            if ((range >> 32) != 0 && value < range) {
                take(s, 2);
                pool.value.lo = value;
                pool.range.lo = range;
                return static_cast<std::uint64_t>(x);
            }
        }
    }
#else
    namespace w = arith::words;
    if (w::needs_digit<64>(pool.range)) {
        if (const double* z = peek(s, 2)) {
            arith::WordPool p = pool;
            w::add_digit(p, block_digit(z[0]));
            std::uint32_t used = 1;
            if (w::needs_digit<64>(p.range)) {
                w::add_digit(p, block_digit(z[1]));
                used = 2;
            }
            std::uint64_t word;
            if (!w::needs_digit<64>(p.range) && w::less(p.value, p.range) && w::try_word<64>(p, 0, word)) {
                take(s, used);
                pool = p;
                return word;
            }
        }
    }
#endif
    return next_word64_slow(s, pool);
}

// Makes Cg the stream's position, dropping the steps drawn ahead, and
// restarts the count of single steps; no value changes. Every look at the
// state calls it.
void settle(TavlinObject* s) noexcept;

// n values as n calls of next_value give them, taking the look-ahead's
// steps first and the rest straight from the lane kernels; restarts the
// count of single steps.
void fill_values(TavlinObject* s, double* out, std::size_t n) noexcept;

// Releases the stream's block, if it has one.
void release_ahead(TavlinObject* s) noexcept;

}  // namespace tavlin::streams
