// Bulk draws: the sequential paths, the lanes' set-up, the portable kernel
// and the choice of kernel.
#include "arithmetic/fill.hpp"

#include <array>
#include <atomic>
#include <cstdint>

#include "arithmetic/lane_math.hpp"
#include "arithmetic/matpow.hpp"

namespace tavlin::arith {

namespace lanes {

namespace {

// One step of every lane. The entries rotate through three arrays instead of
// moving: `xo` and `xm` (x[n-3], x[n-2]), `yo` and `yn` (y[n-3], y[n-1]) are
// where the arrays stand at this step; the new entry replaces the oldest.
template <bool Anti>
inline void step(double* __restrict xo, const double* __restrict xm, double* __restrict yo, const double* __restrict yn,
                 double* __restrict u, double scale) noexcept {
    for (int l = 0; l < count; ++l) {
        const double r1 = reduce_near(_a12 * xm[l] - _a13n * xo[l], _m1, inv_m1);
        const double r2 = reduce_near(_a21 * yn[l] - _a23n * yo[l], _m2, inv_m2);
        xo[l] = r1;
        yo[l] = r2;
        const double v = combine(residue_of(r1, _m1), residue_of(r2, _m2)) * scale;
        u[l] = Anti ? 1.0 - v : v;
    }
}

// combine_precise without its branches, so that the lanes vectorise: both
// sums are formed and comparisons choose, operation for operation the same.
template <bool Anti>
inline double precise_lane(double u, double v) noexcept {
    if (!Anti) {
        const double s = u + v * _fact;
        return s < 1.0 ? s : s - 1.0;
    }
    const double s = u + (v - 1.0) * _fact;
    const double t = s + 1.0;
    const double wrapped = t < 1.0 ? t : below_one;
    return s < 0.0 ? wrapped : s;
}

struct Rotating {
    alignas(32) double x[3][count];
    alignas(32) double y[3][count];
    unsigned t = 0;  // steps taken, modulo 3

    template <bool Anti>
    void draw(double* u, double scale) noexcept {
        step<Anti>(x[t], x[(t + 1) % 3], y[t], y[(t + 2) % 3], u, scale);
        t = (t + 1) % 3;
    }
};

template <bool Anti, bool Precise>
void run(States& z, double* __restrict out, std::size_t per_lane, double scale) noexcept {
    Rotating s;
    for (int l = 0; l < count; ++l) {
        s.x[0][l] = z.x0[l];
        s.x[1][l] = z.x1[l];
        s.x[2][l] = z.x2[l];
        s.y[0][l] = z.y0[l];
        s.y[1][l] = z.y1[l];
        s.y[2][l] = z.y2[l];
    }
    // Two values per lane at a time, so that each lane's pair goes out in
    // one store.
    alignas(32) double u[2][count], v[count];
    for (std::size_t i = 0; i < per_lane; i += 2) {
        for (int h = 0; h < 2; ++h) {
            s.template draw<Anti>(u[h], scale);
            if (Precise) {
                s.template draw<Anti>(v, scale);
                for (int l = 0; l < count; ++l) u[h][l] = precise_lane<Anti>(u[h][l], v[l]);
            }
        }
        for (int l = 0; l < count; ++l) {
            out[l * per_lane + i] = u[0][l];
            out[l * per_lane + i + 1] = u[1][l];
        }
    }
    const unsigned t = s.t;
    for (int l = 0; l < count; ++l) {
        z.x0[l] = residue_of(s.x[t][l], _m1);
        z.x1[l] = residue_of(s.x[(t + 1) % 3][l], _m1);
        z.x2[l] = residue_of(s.x[(t + 2) % 3][l], _m1);
        z.y0[l] = residue_of(s.y[t][l], _m2);
        z.y1[l] = residue_of(s.y[(t + 1) % 3][l], _m2);
        z.y2[l] = residue_of(s.y[(t + 2) % 3][l], _m2);
    }
}

}  // namespace

void portable(States& z, double* out, std::size_t per_lane, bool anti, bool precise, bool steps) noexcept {
    // A step's integer is its value scaled by 1 instead of _norm: the same
    // operations, exact.
    if (steps) return run<false, false>(z, out, per_lane, 1.0);
    if (anti) {
        if (precise) return run<true, true>(z, out, per_lane, _norm);
        return run<true, false>(z, out, per_lane, _norm);
    }
    if (precise) return run<false, true>(z, out, per_lane, _norm);
    run<false, false>(z, out, per_lane, _norm);
}

}  // namespace lanes

namespace {

// A round runs every lane over steps_per_lane(e) steps; lane j starts
// j steps_per_lane(e) steps after lane 0, and jumps[e - min_log2][j] is that
// power of A, both components. The 16 extra steps keep the lanes' stretches
// of output out of step with the cache's sets: lanes a power of two apart
// would all compete for the same few lines.
constexpr int min_log2 = 5;   // shorter rounds cost more to set up than they save
constexpr int max_log2 = 13;  // a round's output stays in the L2 cache
constexpr std::uint64_t steps_per_lane(int e) { return (std::uint64_t{1} << e) + 16; }

using LaneJumps = std::array<JumpPair, lanes::count>;

constexpr std::array<LaneJumps, max_log2 - min_log2 + 1> make_jumps() {
    std::array<LaneJumps, max_log2 - min_log2 + 1> t{};
    for (int e = min_log2; e <= max_log2; ++e) {
        const JumpPair one = {mat_pow(A1_step, steps_per_lane(e), JumpPair::first_modulus),
                              mat_pow(A2_step, steps_per_lane(e), JumpPair::second_modulus)};
        LaneJumps& j = t[static_cast<std::size_t>(e - min_log2)];
        j[0] = {identity_matrix(), identity_matrix()};
        for (std::size_t l = 1; l < j.size(); ++l) {
            j[l] = {mat_mul(j[l - 1].first, one.first, JumpPair::first_modulus),
                    mat_mul(j[l - 1].second, one.second, JumpPair::second_modulus)};
        }
    }
    return t;
}

constexpr auto jumps = make_jumps();

// Lane l of z at the state (x, y) moved by J.
void start_lane(lanes::States& z, int l, const JumpPair& J, const std::uint64_t x[3],
                const std::uint64_t y[3]) noexcept {
    std::uint64_t a[3], b[3];
    mat_vec<JumpPair::first_modulus>(J.first, x, a);
    mat_vec<JumpPair::second_modulus>(J.second, y, b);
    z.x0[l] = as_double(a[0]);
    z.x1[l] = as_double(a[1]);
    z.x2[l] = as_double(a[2]);
    z.y0[l] = as_double(b[0]);
    z.y1[l] = as_double(b[1]);
    z.y2[l] = as_double(b[2]);
}

// One lane in 64-bit integers kept in registers, so that only the
// recurrence's own latency remains: short fills, and what the rounds leave.
// The same arithmetic as u01_residues and u01d.
void fill_one_lane(StreamState& st, double* out, std::size_t n) noexcept {
    std::uint64_t x0 = as_residue(st.Cg[0]), x1 = as_residue(st.Cg[1]), x2 = as_residue(st.Cg[2]);
    std::uint64_t y0 = as_residue(st.Cg[3]), y1 = as_residue(st.Cg[4]), y2 = as_residue(st.Cg[5]);
    const std::int32_t anti = st.Anti;
    auto next = [&]() noexcept {
        const ResidueStep r = residue_step(x0, x1, y0, y2);
        x0 = x1;
        x1 = x2;
        x2 = r.p1;
        y0 = y1;
        y1 = y2;
        y2 = r.p2;
        const double u = static_cast<double>(r.combined) * _norm;
        return anti ? 1.0 - u : u;
    };
    if (st.IncPrec) {
        for (std::size_t i = 0; i < n; ++i) {
            const double u = next();
            out[i] = combine_precise(u, next(), anti);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = next();
    }
    const std::uint64_t back[6] = {x0, x1, x2, y0, y1, y2};
    for (int k = 0; k < 6; ++k) st.Cg[k] = as_double(back[k]);
}

std::atomic<lanes::Function> chosen{nullptr};

bool cpu_has_avx2() noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    return lanes::avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

lanes::Function best_kernel() noexcept { return cpu_has_avx2() ? lanes::avx2 : lanes::portable; }

lanes::Function kernel() noexcept {
    lanes::Function f = chosen.load(std::memory_order_relaxed);
    if (!f) {
        f = best_kernel();
        chosen.store(f, std::memory_order_relaxed);
    }
    return f;
}

}  // namespace

bool use_kernel(Kernel k) noexcept {
    switch (k) {
        case Kernel::automatic:
            chosen.store(best_kernel(), std::memory_order_relaxed);
            return true;
        case Kernel::portable:
            chosen.store(lanes::portable, std::memory_order_relaxed);
            return true;
        case Kernel::avx2:
            if (!cpu_has_avx2()) return false;
            chosen.store(lanes::avx2, std::memory_order_relaxed);
            return true;
    }
    return false;
}

Kernel active_kernel() noexcept { return kernel() == lanes::portable ? Kernel::portable : Kernel::avx2; }

namespace {

// Rounds of lanes over as much of out[0..n) as whole rounds cover, from a
// state of residues; returns how many values they wrote, and leaves st
// after their steps.
std::size_t fill_rounds(StreamState& st, double* out, std::size_t n, bool anti, bool precise, bool steps) noexcept {
    if (n < lanes::count * (static_cast<std::size_t>(steps_per_lane(min_log2)) >> 1)) return 0;
    std::size_t done = 0;
    const lanes::Function run = kernel();
    std::uint64_t x[3] = {as_residue(st.Cg[0]), as_residue(st.Cg[1]), as_residue(st.Cg[2])};
    std::uint64_t y[3] = {as_residue(st.Cg[3]), as_residue(st.Cg[4]), as_residue(st.Cg[5])};
    lanes::States z;
    // Each value of increased precision takes two steps.
    for (int e = max_log2; e >= min_log2; --e) {
        const std::size_t per_lane = static_cast<std::size_t>(steps_per_lane(e)) >> (precise ? 1 : 0);
        const LaneJumps& j = jumps[static_cast<std::size_t>(e - min_log2)];
        while (n - done >= lanes::count * per_lane) {
            for (int l = 0; l < lanes::count; ++l) start_lane(z, l, j[static_cast<std::size_t>(l)], x, y);
            run(z, out + done, per_lane, anti, precise, steps);
            // The last lane ends where the next round begins.
            constexpr int last = lanes::count - 1;
            x[0] = as_residue(z.x0[last]);
            x[1] = as_residue(z.x1[last]);
            x[2] = as_residue(z.x2[last]);
            y[0] = as_residue(z.y0[last]);
            y[1] = as_residue(z.y1[last]);
            y[2] = as_residue(z.y2[last]);
            done += lanes::count * per_lane;
        }
    }
    for (int k = 0; k < 3; ++k) {
        st.Cg[k] = as_double(x[k]);
        st.Cg[3 + k] = as_double(y[k]);
    }
    return done;
}

}  // namespace

void fill_u01(StreamState& st, double* out, std::size_t n) noexcept {
    if (!st.cg_residues) {
        // Any other state steps in doubles, one value at a time.
        for (std::size_t i = 0; i < n; ++i) out[i] = rand_u01(st);
        return;
    }
    const std::size_t done = fill_rounds(st, out, n, st.Anti != 0, st.IncPrec != 0, false);
    fill_one_lane(st, out + done, n - done);
}

void fill_steps(StreamState& st, double* out, std::size_t n) noexcept {
    const std::size_t done = fill_rounds(st, out, n, false, false, true);
    for (std::size_t i = done; i < n; ++i) out[i] = step_residues(st);
}

}  // namespace tavlin::arith
