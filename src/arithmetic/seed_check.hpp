// The rules a seed must pass before it becomes a state vector.
#pragma once

#include <cmath>

#include "arithmetic/constants.hpp"

namespace tavlin::arith {

enum class SeedVerdict {
    valid,
    not_below_m1,     // an entry among 0-2 is not below _m1 (check_state: not an integer in [0, _m1))
    not_below_m2,     // an entry among 3-5 is not below _m2 (check_state: not an integer in [0, _m2))
    first_half_zero,  // entries 0, 1 and 2 are all zero
    last_half_zero,   // entries 3, 4 and 5 are all zero
    unreadable,       // the probe failed (it reports why itself)
};

struct SeedCheck {
    SeedVerdict verdict;
    int index;  // the entry concerned, for the two bound rules
};

// Runs the rules in their fixed order against a probe that answers, for
// entry k, `at_least(k, bound)` and `is_zero(k)` with 1 (true), 0 (false)
// or -1 (failure). The order decides which message a seed gets and which
// entries are read at all, so it must not change: bounds before zero
// tests, and each zero test stops at its first nonzero entry.
template <class Probe>
SeedCheck check_seed(Probe& probe) {
    for (int k = 0; k < 6; ++k) {
        const bool first = k < 3;
        const int r = probe.at_least(k, first ? _m1 : _m2);
        if (r < 0) return {SeedVerdict::unreadable, k};
        if (r > 0) return {first ? SeedVerdict::not_below_m1 : SeedVerdict::not_below_m2, k};
    }
    for (int half = 0; half < 6; half += 3) {
        bool all_zero = true;
        for (int k = half; k < half + 3 && all_zero; ++k) {
            const int r = probe.is_zero(k);
            if (r < 0) return {SeedVerdict::unreadable, k};
            all_zero = r > 0;
        }
        if (all_zero) {
            return {half == 0 ? SeedVerdict::first_half_zero : SeedVerdict::last_half_zero, half};
        }
    }
    return {SeedVerdict::valid, 0};
}

// A state vector held as doubles, against the same rules, for the callers
// that may take only states the generator reaches from a valid seed. The
// seed rules read Python's comparisons, which let NaN, negative and
// fractional entries through; here the bound rule fails every entry that
// is not an integer in [0, bound), infinities included. -0.0 is 0 for
// both rules, as everywhere else.
struct StateProbe {
    const double* v;
    int at_least(int k, double bound) const {
        const double x = v[k];
        return x >= 0.0 && x < bound && x == std::floor(x) ? 0 : 1;
    }
    int is_zero(int k) const { return v[k] == 0.0 ? 1 : 0; }
};

inline SeedCheck check_state(const double v[6]) {
    StateProbe probe{v};
    return check_seed(probe);
}

}  // namespace tavlin::arith
