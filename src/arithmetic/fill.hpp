// Bulk draws: n consecutive values of a stream into an array, exactly as n
// calls of rand_u01 would give them.
#pragma once

#include <cstddef>

#include "arithmetic/generator.hpp"

namespace tavlin::arith {

// Writes the values of n consecutive rand_u01(st) calls to out[0..n) and
// leaves st where those calls leave it, in every switch combination. A
// state of residues (st.cg_residues) runs several lanes at once on long
// fills; any other state takes the sequential step in doubles.
void fill_u01(StreamState& st, double* out, std::size_t n) noexcept;

// Writes the combined integers z of the next n steps of a state of
// residues (st.cg_residues) to out[0..n), as n calls of step(st) would
// return them, and leaves st after them. The switches play no part.
void fill_steps(StreamState& st, double* out, std::size_t n) noexcept;

// The lane kernels. Every kernel writes the same values; which one runs
// changes only the speed.
enum class Kernel { automatic, portable, avx2 };

// Makes k the kernel of later fills; `automatic` picks the best one the CPU
// runs. False, changing nothing, when the CPU cannot run k.
bool use_kernel(Kernel k) noexcept;

// The kernel fills use now (portable or avx2). Chosen from the CPU's
// features at the first fill or query, unless use_kernel chose before.
Kernel active_kernel() noexcept;

namespace lanes {

// Lanes run side by side, each over its own stretch of the sequence.
constexpr int count = 16;

// The lanes' states, one array per entry: x the first component, y the
// second, oldest first. Residues on entry and on return.
struct States {
    alignas(32) double x0[count], x1[count], x2[count];
    alignas(32) double y0[count], y1[count], y2[count];
};

// Writes `per_lane` values for each lane, lane l to out[l * per_lane ...],
// and leaves each lane's state after its draws. per_lane is a multiple of 4.
// With `steps` set the values are the steps' combined integers z in
// [1, _m1] instead, before any switch (anti and precise are then ignored).
using Function = void (*)(States& z, double* out, std::size_t per_lane, bool anti, bool precise, bool steps) noexcept;

void portable(States& z, double* out, std::size_t per_lane, bool anti, bool precise, bool steps) noexcept;
// Runs only where the CPU has AVX2 and FMA; null where it was not built.
extern const Function avx2;

}  // namespace lanes

}  // namespace tavlin::arith
