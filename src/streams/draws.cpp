// The look-ahead's slow paths: making and filling the block, settling, and
// bulk fills behind what the block still holds.
#include "streams/draws.hpp"

#include <atomic>

namespace tavlin::streams {

namespace {

// Every block of the process is paid for from here (lookahead.hpp).
arith::Budget budget(arith::look_ahead_budget);

// The process's single steps, counted to tell runs from turns. Relaxed
// loads and stores, not an increment: under threads a count may be lost,
// which changes only who gets a block, never a value.
std::atomic<std::uint64_t> single_ticks{0};

// The stream's block, made on first need. Null when the budget is spent or
// memory is short: the stream then takes single steps, which give the same
// values.
arith::LookAhead* block_of(TavlinObject* s) noexcept {
    arith::LookAhead* b = s->ahead.load(std::memory_order_acquire);
    if (b) return b;
    if (!budget.reserve(sizeof(arith::LookAhead))) return nullptr;
    // The raw allocator: callable without the interpreter lock, as numpy
    // calls the bit generator, and seen by tracemalloc. No lock is held
    // around it (tracemalloc's hook may take the interpreter lock).
    auto* made = static_cast<arith::LookAhead*>(PyMem_RawMalloc(sizeof(arith::LookAhead)));
    if (!made) {
        budget.give_back(sizeof(arith::LookAhead));
        return nullptr;
    }
    made->size = 0;
    if (s->ahead.compare_exchange_strong(b, made, std::memory_order_acq_rel)) return made;
    PyMem_RawFree(made);  // another thread made one first
    budget.give_back(sizeof(arith::LookAhead));
    return b;
}

}  // namespace

double next_step_slow(TavlinObject* s) noexcept {
    arith::StreamState& st = s->st;
    const bool refilling = st.streak >= arith::bulk_streak && s->ahead.load(std::memory_order_relaxed);
    if (!refilling) {
        // A single step, or the first fill: the streak counts runs only.
        const std::uint64_t now = single_ticks.load(std::memory_order_relaxed);
        single_ticks.store(now + 1, std::memory_order_relaxed);
        if (!arith::continues_run(now, s->last_single)) st.streak = 0;
        s->last_single = now;
    }
    if (st.streak < arith::bulk_streak) {
        ++st.streak;
        return arith::step(st);
    }
    if (st.cg_residues) {
        if (arith::LookAhead* b = block_of(s)) return arith::refill(st, *b);
    }
    return arith::step(st);
}

double next_u01_slow(TavlinObject* s) noexcept { return arith::scaled(next_step(s), s->st.Anti); }

double next_u01d_slow(TavlinObject* s) noexcept {
    const double u = arith::scaled(next_step(s), s->st.Anti);
    return arith::combine_precise(u, arith::scaled(next_step(s), s->st.Anti), s->st.Anti);
}

double next_value_slow(TavlinObject* s) noexcept {
    arith::StreamState& st = s->st;
    if (st.Anti || st.IncPrec) return st.IncPrec ? next_u01d(s) : next_u01(s);
    // Both off: a switch turned off since the fill leaves the block's steps
    // plain again. A new fill sets the count itself.
    if (st.ahead_next < st.ahead_count) st.ready = st.ahead_count;
    return next_u01(s);
}

std::uint32_t next_word32_slow(TavlinObject* s, arith::WordPool& pool) noexcept {
    return static_cast<std::uint32_t>(
        arith::pool_word<32>(pool, [s]() noexcept { return arith::pool_digit(next_step(s)); }));
}

std::uint64_t next_word64_slow(TavlinObject* s, arith::WordPool& pool) noexcept {
    return arith::pool_word<64>(pool, [s]() noexcept { return arith::pool_digit(next_step(s)); });
}

void settle(TavlinObject* s) noexcept {
    arith::StreamState& st = s->st;
    arith::LookAhead* b = s->ahead.load(std::memory_order_relaxed);
    // Either way the look restarts the count of single steps and the fills'
    // sizes, so that a stream drawn a few times between looks (a model that
    // checkpoints every tick) never gets a block.
    if (st.ahead_next >= st.ahead_count || !b) {
        arith::restart_look_ahead(st);  // Cg is the position already
        return;
    }
    arith::Vector at;
    arith::position(*b, st.ahead_next < arith::LookAhead::capacity ? st.ahead_next : 0, at);
    arith::place(st, st.Ig, st.Bg, at);
}

void fill_values(TavlinObject* s, double* out, std::size_t n) noexcept {
    arith::StreamState& st = s->st;
    // An array is drawn in bulk by itself: the single draws around it are
    // counted afresh. The steps the look-ahead holds are taken first, none
    // dropped, and no block is filled here.
    st.streak = 0;
    auto left = [&st]() noexcept { return st.ahead_next < st.ahead_count ? st.ahead_count - st.ahead_next : 0u; };
    const std::uint32_t per_value = st.IncPrec ? 2 : 1;
    std::size_t k = 0;
    while (k < n && left() >= per_value) out[k++] = next_value(s);
    if (k < n && left() > 0) {
        // One step left for a value of two: its second step is the first
        // after the block, where Cg stands.
        const double u = next_u01(s);
        out[k++] = arith::combine_precise(u, arith::u01(st), st.Anti);
    }
    arith::fill_u01(st, out + k, n - k);
}

void release_ahead(TavlinObject* s) noexcept {
    arith::LookAhead* b = s->ahead.exchange(nullptr, std::memory_order_acq_rel);
    if (!b) return;
    PyMem_RawFree(b);
    budget.give_back(sizeof(arith::LookAhead));
}

}  // namespace tavlin::streams
