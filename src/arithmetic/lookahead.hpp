// The look-ahead of a stream in bulk use: its next steps, made many at a
// time by the lane kernels and handed out one by one, in order, to every
// way of drawing. A step comes out of the block exactly as it would come
// out of step(): the block holds each step's combined integer z, before
// any switch, so the switches may change between draws.
//
// The block's steps are those after `base`, the state the block was filled
// from; the state of residues it was filled from moves on to the end of
// the block (StreamState's ahead_next and ahead_count say how much of it is
// still to come). Where the stream stands is then base moved by the steps
// taken, which position() finds by exact jumps.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "arithmetic/fill.hpp"
#include "arithmetic/generator.hpp"
#include "arithmetic/matpow.hpp"

namespace tavlin::arith {

// Single steps a stream takes before it counts as in bulk use: a stream
// drawn a few times between looks at its state, stores of one or arrays
// never gets a block. Each of those restarts the count (StreamState's
// streak).
constexpr std::uint32_t bulk_streak = 256;

// A single step counts toward the streak only if fewer than bulk_gap single
// steps of other streams came since the stream's previous one: a stream
// drawn in turn with thousands of others (an agent among agents) would use
// a block's steps too slowly to repay it, so it keeps taking single steps
// and leaves the budget to streams drawn in runs.
constexpr std::uint64_t bulk_gap = 64;

// Whether a single step at tick `now` continues a run whose previous step
// was at tick `last` (ticks count the process's single steps).
inline bool continues_run(std::uint64_t now, std::uint64_t last) noexcept { return now - last <= bulk_gap; }

// The sizes of successive fills: whole rounds of the lane kernels (16 lanes
// of 2^e + 16 steps, e = 5..8). A fill is as small as a round can be after
// a store or a look, which may drop steps drawn ahead, and grows while the
// stream is drawn on without one, so that the steps made and never used
// stay few.
constexpr std::array<std::uint32_t, 4> fill_sizes = {768, 1280, 2304, 4352};

struct LookAhead {
    static constexpr std::uint32_t capacity = fill_sizes.back();
    Vector base;         // the state before z[0]
    std::uint32_t size;  // index in fill_sizes of the next fill
    double z[capacity];  // the steps' combined integers, in order
};

// The bytes all blocks of the process may hold together, whatever the
// number of streams: 120 blocks. A stream that finds the budget spent takes
// single steps, which give the same values, until a block is released.
constexpr std::size_t look_ahead_budget = std::size_t{4} << 20;

// The process's account of block bytes. Lock-free, so that a draw without
// the interpreter lock (numpy's) can take a share and no allocator hook can
// wait on it: a share is reserved before the block is allocated and given
// back when the block is freed or its allocation fails.
class Budget {
  public:
    explicit constexpr Budget(std::size_t limit) noexcept : limit_(limit), used_(0) {}
    // Takes n bytes if they fit, all or nothing.
    bool reserve(std::size_t n) noexcept {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return limit_; }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> used_;
};

// Fills b with the next steps of st, a state of residues, and returns the
// first of them, taken: st moves to the end of the block.
inline double refill(StreamState& st, LookAhead& b) noexcept {
    copy(b.base, st.Cg);
    // Placed or looked at since the last fill (restart_look_ahead): every
    // writer outside this folder goes through place(), so the block itself
    // need not be reached to start the sizes again.
    if (st.ahead_count == 0) b.size = 0;
    const std::uint32_t n = fill_sizes[b.size];
    if (b.size + 1 < fill_sizes.size()) ++b.size;
    fill_steps(st, b.z, n);
    st.ahead_count = n;
    st.ready = st.Anti || st.IncPrec ? 0 : n;
    st.ahead_next = 1;
    return b.z[0];
}

namespace ahead_detail {

constexpr int powers = 13;  // 2^13 > capacity
static_assert(LookAhead::capacity < (1u << powers), "every count of steps taken has its jumps");

constexpr std::array<JumpPair, powers> make_powers() {
    std::array<JumpPair, powers> t{};
    for (int k = 0; k < powers; ++k) {
        t[static_cast<std::size_t>(k)] = {mat_pow(A1_step, std::uint64_t{1} << k, JumpPair::first_modulus),
                                          mat_pow(A2_step, std::uint64_t{1} << k, JumpPair::second_modulus)};
    }
    return t;
}

// A^(2^k) for both components.
inline constexpr std::array<JumpPair, powers> step_powers = make_powers();

}  // namespace ahead_detail

// The state `taken` steps after b.base (taken below the capacity): where
// a stream stands that has taken that many steps of its block.
inline void position(const LookAhead& b, std::uint32_t taken, Vector& out) noexcept {
    std::uint64_t x[3] = {as_residue(b.base[0]), as_residue(b.base[1]), as_residue(b.base[2])};
    std::uint64_t y[3] = {as_residue(b.base[3]), as_residue(b.base[4]), as_residue(b.base[5])};
    for (int k = 0; k < ahead_detail::powers; ++k) {
        if (!(taken >> k & 1u)) continue;
        const JumpPair& J = ahead_detail::step_powers[static_cast<std::size_t>(k)];
        mat_vec<JumpPair::first_modulus>(J.first, x, x);
        mat_vec<JumpPair::second_modulus>(J.second, y, y);
    }
    for (int k = 0; k < 3; ++k) {
        out[k] = as_double(x[k]);
        out[3 + k] = as_double(y[k]);
    }
}

}  // namespace tavlin::arith
