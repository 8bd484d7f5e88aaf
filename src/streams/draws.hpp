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
std::uint32_t next_word32_slow(TavlinObject* s) noexcept;
std::uint64_t next_word64_slow(TavlinObject* s) noexcept;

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
// exactly (arith::digit_of gives the same for such z).
inline std::uint64_t block_digit(double z) noexcept { return static_cast<std::uint64_t>(z) - 1u; }

// The words of arithmetic/words.hpp. A rejected first attempt (about one
// in 10^14) goes the general way, which takes the same steps again.
inline std::uint32_t next_word32(TavlinObject* s) noexcept {
    if (const double* z = peek(s, 2)) {
        const std::uint64_t v = block_digit(z[0]) * arith::words::m1 + block_digit(z[1]);
        if ((v >> 32) < arith::words::limit32) {
            take(s, 2);
            return static_cast<std::uint32_t>(v);
        }
    }
    return next_word32_slow(s);
}

inline std::uint64_t next_word64(TavlinObject* s) noexcept {
    if (const double* z = peek(s, 3)) {
        const std::uint64_t x = block_digit(z[0]) * arith::words::m1 + block_digit(z[1]);
        const arith::words::Wide v = arith::words::mul_add(x, block_digit(z[2]));
        if (v.high < arith::words::limit64_high) {
            take(s, 3);
            return v.low;
        }
    }
    return next_word64_slow(s);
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
