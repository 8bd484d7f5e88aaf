// The lane kernel for CPUs with AVX2 and FMA: the portable kernel's
// arithmetic four lanes to a register. Only the kernel itself is compiled
// for AVX2 (a target attribute, not a flag for the file), so that nothing
// the rest of the program may call needs instructions the CPU may lack.
#include "arithmetic/fill.hpp"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)

#include <immintrin.h>

#include "arithmetic/lane_math.hpp"

#define TAVLIN_AVX2 __attribute__((target("avx2,fma")))

namespace tavlin::arith::lanes {

namespace {

// Lanes in flight at once: two registers per component entry keep the
// second component's chain (a multiply, a rounding and two fused steps per
// value) busy without spilling the state.
constexpr int group = 2;
constexpr int per_group = 4 * group;
static_assert(count % per_group == 0, "lanes come in whole groups");

struct Consts {
    __m256d a12, a13n, a21, a23n, m1, m2, inv1, inv2, norm, zero, one, fact, below_one;
};

// Fused steps only where they are exact: both products below are integers
// under 2^53, so a*b - c and p - k*m come out the same fused or not.
TAVLIN_AVX2 inline __m256d reduce_v(__m256d p, __m256d m, __m256d inv) {
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(p, inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_fnmadd_pd(k, m, p);
}

TAVLIN_AVX2 inline __m256d residue_v(__m256d r, __m256d m, __m256d zero) {
    return _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, zero, _CMP_LT_OQ), m));
}

// One step of four lanes: x0, x1, x2 and y0, y1, y2 move on, the value
// (antithetic when asked) comes back.
TAVLIN_AVX2 inline __m256d step_v(__m256d& x0, __m256d& x1, __m256d& x2, __m256d& y0, __m256d& y1, __m256d& y2,
                                  const Consts& c, bool anti) {
    const __m256d r1 = reduce_v(_mm256_fmsub_pd(c.a12, x1, _mm256_mul_pd(c.a13n, x0)), c.m1, c.inv1);
    const __m256d r2 = reduce_v(_mm256_fmsub_pd(c.a21, y2, _mm256_mul_pd(c.a23n, y0)), c.m2, c.inv2);
    x0 = x1;
    x1 = x2;
    x2 = r1;
    y0 = y1;
    y1 = y2;
    y2 = r2;
    const __m256d d = _mm256_sub_pd(residue_v(r1, c.m1, c.zero), residue_v(r2, c.m2, c.zero));
    const __m256d wrapped = _mm256_add_pd(d, _mm256_and_pd(_mm256_cmp_pd(d, c.zero, _CMP_LE_OQ), c.m1));
    const __m256d u = _mm256_mul_pd(wrapped, c.norm);
    return anti ? _mm256_sub_pd(c.one, u) : u;
}

// combine_precise, four lanes at a time, operation for operation; both sums
// are computed and the comparisons choose.
TAVLIN_AVX2 inline __m256d precise_v(__m256d u, __m256d v, const Consts& c, bool anti) {
    if (!anti) {
        const __m256d s = _mm256_add_pd(u, _mm256_mul_pd(v, c.fact));
        return _mm256_blendv_pd(s, _mm256_sub_pd(s, c.one), _mm256_cmp_pd(s, c.one, _CMP_GE_OQ));
    }
    const __m256d s = _mm256_add_pd(u, _mm256_mul_pd(_mm256_sub_pd(v, c.one), c.fact));
    __m256d t = _mm256_add_pd(s, c.one);
    t = _mm256_blendv_pd(c.below_one, t, _mm256_cmp_pd(t, c.one, _CMP_LT_OQ));
    return _mm256_blendv_pd(s, t, _mm256_cmp_pd(s, c.zero, _CMP_LT_OQ));
}

// Rows of four values of four lanes become each lane's four consecutive
// values, stored at that lane's place.
TAVLIN_AVX2 inline void store_transposed(const __m256d u[4], double* out, std::size_t per_lane) {
    const __m256d t0 = _mm256_unpacklo_pd(u[0], u[1]);
    const __m256d t1 = _mm256_unpackhi_pd(u[0], u[1]);
    const __m256d t2 = _mm256_unpacklo_pd(u[2], u[3]);
    const __m256d t3 = _mm256_unpackhi_pd(u[2], u[3]);
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(out + per_lane, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(out + 2 * per_lane, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(out + 3 * per_lane, _mm256_permute2f128_pd(t1, t3, 0x31));
}

template <bool Anti, bool Precise>
TAVLIN_AVX2 void run_group(States& z, int first, double* out, std::size_t per_lane, const Consts& c) {
    __m256d x0[group], x1[group], x2[group], y0[group], y1[group], y2[group];
    for (int g = 0; g < group; ++g) {
        const int l = first + 4 * g;
        x0[g] = _mm256_load_pd(z.x0 + l);
        x1[g] = _mm256_load_pd(z.x1 + l);
        x2[g] = _mm256_load_pd(z.x2 + l);
        y0[g] = _mm256_load_pd(z.y0 + l);
        y1[g] = _mm256_load_pd(z.y1 + l);
        y2[g] = _mm256_load_pd(z.y2 + l);
    }
    for (std::size_t i = 0; i < per_lane; i += 4) {
        __m256d u[group][4];
        for (int s = 0; s < 4; ++s) {
            for (int g = 0; g < group; ++g) {
                u[g][s] = step_v(x0[g], x1[g], x2[g], y0[g], y1[g], y2[g], c, Anti);
                if (Precise) {
                    const __m256d v = step_v(x0[g], x1[g], x2[g], y0[g], y1[g], y2[g], c, Anti);
                    u[g][s] = precise_v(u[g][s], v, c, Anti);
                }
            }
        }
        for (int g = 0; g < group; ++g) {
            store_transposed(u[g], out + static_cast<std::size_t>(first + 4 * g) * per_lane + i, per_lane);
        }
    }
    for (int g = 0; g < group; ++g) {
        const int l = first + 4 * g;
        _mm256_store_pd(z.x0 + l, residue_v(x0[g], c.m1, c.zero));
        _mm256_store_pd(z.x1 + l, residue_v(x1[g], c.m1, c.zero));
        _mm256_store_pd(z.x2 + l, residue_v(x2[g], c.m1, c.zero));
        _mm256_store_pd(z.y0 + l, residue_v(y0[g], c.m2, c.zero));
        _mm256_store_pd(z.y1 + l, residue_v(y1[g], c.m2, c.zero));
        _mm256_store_pd(z.y2 + l, residue_v(y2[g], c.m2, c.zero));
    }
}

// `scale` is _norm for values; 1 for the steps' integers, which the same
// operations then give exactly.
template <bool Anti, bool Precise>
TAVLIN_AVX2 void run_all(States& z, double* out, std::size_t per_lane, double scale) {
    const Consts c{_mm256_set1_pd(_a12),     _mm256_set1_pd(_a13n), _mm256_set1_pd(_a21),   _mm256_set1_pd(_a23n),
                   _mm256_set1_pd(_m1),      _mm256_set1_pd(_m2),   _mm256_set1_pd(inv_m1), _mm256_set1_pd(inv_m2),
                   _mm256_set1_pd(scale),    _mm256_setzero_pd(),   _mm256_set1_pd(1.0),    _mm256_set1_pd(_fact),
                   _mm256_set1_pd(below_one)};
    for (int first = 0; first < count; first += per_group) run_group<Anti, Precise>(z, first, out, per_lane, c);
}

TAVLIN_AVX2 void kernel(States& z, double* out, std::size_t per_lane, bool anti, bool precise, bool steps) noexcept {
    if (steps) return run_all<false, false>(z, out, per_lane, 1.0);
    if (anti) {
        if (precise) return run_all<true, true>(z, out, per_lane, _norm);
        return run_all<true, false>(z, out, per_lane, _norm);
    }
    if (precise) return run_all<false, true>(z, out, per_lane, _norm);
    run_all<false, false>(z, out, per_lane, _norm);
}

}  // namespace

const Function avx2 = kernel;

}  // namespace tavlin::arith::lanes

#else

namespace tavlin::arith::lanes {
const Function avx2 = nullptr;
}

#endif
