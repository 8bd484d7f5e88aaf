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

inline double next_step(TavlinObject* s) noexcept {
    arith::StreamState& st = s->st;
    const std::uint32_t i = st.ahead_next;
    const arith::LookAhead* b = s->ahead.load(std::memory_order_relaxed);
    // Checked against the capacity too: threads racing on one stream may
    // get wrong values, but never a read outside the block.
    if (i < st.ahead_count && b && i < arith::LookAhead::capacity) {
        st.ahead_next = i + 1;
        return b->z[i];
    }
    return next_step_slow(s);
}

// One step's value, as arith::u01 gives it.
inline double next_u01(TavlinObject* s) noexcept { return arith::scaled(next_step(s), s->st.Anti); }

// A value of increased precision from two steps, as arith::u01d gives it.
inline double next_u01d(TavlinObject* s) noexcept {
    const double u = next_u01(s);
    return arith::combine_precise(u, next_u01(s), s->st.Anti);
}

// RandU01's value under the switches.
inline double next_value(TavlinObject* s) noexcept { return s->st.IncPrec ? next_u01d(s) : next_u01(s); }

inline std::uint32_t next_word32(TavlinObject* s) noexcept {
    return arith::word32([s]() noexcept { return next_step(s); });
}

inline std::uint64_t next_word64(TavlinObject* s) noexcept {
    return arith::word64([s]() noexcept { return next_step(s); });
}

// Makes Cg the stream's position, dropping the steps drawn ahead; nothing
// observable changes.
void settle(TavlinObject* s) noexcept;

// n values as n calls of next_value give them, taking the look-ahead's
// steps first and the rest straight from the lane kernels.
void fill_values(TavlinObject* s, double* out, std::size_t n) noexcept;

// Releases the stream's block, if it has one.
void release_ahead(TavlinObject* s) noexcept;

}  // namespace tavlin::streams
