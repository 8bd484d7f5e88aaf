// One stream's state and the operations on it, in plain doubles.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arithmetic/constants.hpp"
#include "arithmetic/modmath.hpp"
#include "arithmetic/residue_step.hpp"

namespace tavlin::arith {

// A state vector: entries 0-2 the first component (oldest first, modulo
// _m1), entries 3-5 the second (modulo _m2).
using Vector = double[6];

struct StreamState {
    Vector Cg;             // current state
    Vector Bg;             // start of the current substream
    Vector Ig;             // start of the stream
    std::int32_t Anti;     // nonzero: antithetic values
    std::int32_t IncPrec;  // nonzero: increased precision
    // True only while every entry of Cg is a residue (an integer in [0, m),
    // not -0.0), so that draws may take the integer step. Kept by place()
    // and by the draws, which keep residues residues; false is always safe.
    bool cg_residues;
    // The look-ahead (lookahead.hpp), whose steps live in a block the
    // stream object owns. While ahead_next < ahead_count, steps
    // ahead_next.. of the block are still to come and Cg stands after the
    // last of them; otherwise Cg is the stream's position. place() empties
    // it, so every store of a state drops what was drawn ahead; an
    // ahead_count of 0 also tells the next fill to be the smallest.
    std::uint32_t ahead_next;
    std::uint32_t ahead_count;
    // The block's steps that RandU01's value may take as they are, with no
    // switch to apply: ahead_count while both switches are off, else 0, and
    // never above ahead_count. Every writer of a switch sets it to 0, and
    // the draws set it again (streams/draws.hpp), so that the plain draw
    // checks one count instead of the switches and the block.
    std::uint32_t ready;
    // Single steps drawn since the state was last placed, looked at or
    // drawn as an array: a stream counts as in bulk use once it reaches
    // bulk_streak.
    std::uint32_t streak;
};
static_assert(std::is_trivially_copyable<StreamState>::value, "copied as a whole");

// The largest double below 1.0: what an increased-precision value that would
// round up to 1.0 becomes, so that such values stay in [0, 1).
constexpr double below_one = 1.0 - 1.0 / _two53;

// Reduces p (an integer below 2^53 in magnitude for valid states) into [0, m).
inline double reduce(double p, double m) noexcept {
    p = p - truncate(p / m) * m;
    return pick_if_less(p, 0.0, p + m, p);
}

// Sets the mark from Cg: the step a draw takes depends on it.
inline void refresh_mark(StreamState& st) noexcept {
    st.cg_residues = is_residue_vector(st.Cg, _m1) && is_residue_vector(st.Cg + 3, _m2);
}

inline void copy(Vector& to, const Vector& from) noexcept {
    for (int k = 0; k < 6; ++k) to[k] = from[k];
}

// Empties the look-ahead and restarts the count of single steps, and with
// it the fills' sizes: what every store does, and every look at a stream
// whose Cg is already its position.
inline void restart_look_ahead(StreamState& st) noexcept {
    st.ahead_next = 0;
    st.ahead_count = 0;
    st.ready = 0;
    st.streak = 0;
}

// Places a stream: its start Ig, the start of its current substream Bg and
// its current state Cg, with the mark kept true to Cg and the look-ahead
// empty. Outside this folder
// every store of a state vector goes through here; inside it only the draws
// (single steps and fills, which keep residues residues) write Cg without
// it. The vectors are stored in that order, so one of the stream's own may
// be given as long as it is not stored over before it is read:
// place(st, st.Ig, st.Bg, moved) is fine. Ig and Bg may hold anything a
// seed or a pickle gave them.
inline void place(StreamState& st, const Vector& Ig, const Vector& Bg, const Vector& Cg) noexcept {
    copy(st.Ig, Ig);
    copy(st.Bg, Bg);
    copy(st.Cg, Cg);
    refresh_mark(st);
    restart_look_ahead(st);
}

// One step of both recurrences in doubles, as described: any entries. It
// returns the combined integer z in [1, _m1] (for residue states; odd
// states give whatever the same double operations give), whose scaling by
// _norm is the value in (0, 1).
inline double step_doubles(StreamState& st) noexcept {
    double* g = st.Cg;
    const double p1 = reduce(_a12 * g[1] - _a13n * g[0], _m1);
    g[0] = g[1];
    g[1] = g[2];
    g[2] = p1;
    const double p2 = reduce(_a21 * g[5] - _a23n * g[3], _m2);
    g[3] = g[4];
    g[4] = g[5];
    g[5] = p2;
    // The difference and the addition are exact; only the scaling rounds.
    const double d = p1 - p2;
    return pick_if_less(p2, p1, d, d + _m1);
}

// The same step for a state of residues, in 64-bit integers. On residues
// the double steps are exact (every product and difference is an integer
// below 2^53, and the reduction lands in [0, m)), so both give the same
// residues p1, p2 and the same combined integer, hence the same double.
inline double step_residues(StreamState& st) noexcept {
    double* g = st.Cg;
    const ResidueStep r = residue_step(as_residue(g[0]), as_residue(g[1]), as_residue(g[3]), as_residue(g[5]));
    g[0] = g[1];
    g[1] = g[2];
    g[2] = as_double(r.p1);
    g[3] = g[4];
    g[4] = g[5];
    g[5] = as_double(r.p2);
    return static_cast<double>(r.combined);
}

// One step, as its combined integer, by the path the mark allows.
inline double step(StreamState& st) noexcept { return st.cg_residues ? step_residues(st) : step_doubles(st); }

inline double scaled(double z, std::int32_t Anti) noexcept {
    const double u = z * _norm;
    return Anti ? 1.0 - u : u;
}

inline double u01_doubles(StreamState& st) noexcept { return scaled(step_doubles(st), st.Anti); }
inline double u01_residues(StreamState& st) noexcept { return scaled(step_residues(st), st.Anti); }

// One step of both recurrences, combined into a value in (0, 1).
inline double u01(StreamState& st) noexcept { return st.cg_residues ? u01_residues(st) : u01_doubles(st); }

// A value of increased precision from two steps u and v (each already
// antithetic when Anti is set): v, scaled by 2^-24, is added to u and the
// sum taken modulo 1.
inline double combine_precise(double u, double v, std::int32_t Anti) noexcept {
    if (Anti == 0) {
        u = u + v * _fact;
        return u < 1.0 ? u : u - 1.0;
    }
    u = u + (v - 1.0) * _fact;
    if (u < 0.0) {
        u = u + 1.0;
        // A negative sum smaller in magnitude than half an ulp of 1.0 would
        // otherwise come back as 1.0 itself.
        return u < 1.0 ? u : below_one;
    }
    return u;
}

inline double u01d(StreamState& st) noexcept {
    if (st.cg_residues) {
        const double u = u01_residues(st);
        return combine_precise(u, u01_residues(st), st.Anti);
    }
    const double u = u01_doubles(st);
    return combine_precise(u, u01_doubles(st), st.Anti);
}

inline double rand_u01(StreamState& st) noexcept { return st.IncPrec ? u01d(st) : u01(st); }

inline void reset_start_stream(StreamState& st) noexcept { place(st, st.Ig, st.Ig, st.Ig); }

inline void reset_start_substream(StreamState& st) noexcept { place(st, st.Ig, st.Bg, st.Bg); }

// The next substream starts 2^76 steps after the current one's start,
// however far the stream has drawn since.
inline void reset_next_substream(StreamState& st) noexcept {
    jump(st.Bg, substream_jump);
    place(st, st.Ig, st.Bg, st.Bg);
}

// A new stream: all three vectors at the package seed, switches off; the
// package seed moves on by one stream (2^127 steps).
inline void start_stream(StreamState& st, Vector& package_seed) noexcept {
    place(st, package_seed, package_seed, package_seed);
    st.Anti = 0;
    st.IncPrec = 0;
    jump(package_seed, stream_jump);
}

inline void set_seed(StreamState& st, const Vector& seed) noexcept { place(st, seed, seed, seed); }

}  // namespace tavlin::arith
