// Nanoseconds per value of the bulk fill with each kernel, beside the
// sequential integer step, for a few lengths. Rounds alternate the order of
// the contenders; the median of the rounds is printed.
//
//   c++ -O2 -std=c++17 -ffp-contract=off -Isrc bench/fill_kernels.cpp
//     src/arithmetic/fill.cpp src/arithmetic/fill_avx2.cpp -o /tmp/fill_kernels
//   /tmp/fill_kernels [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arithmetic/fill.hpp"

namespace arith = tavlin::arith;

namespace {

arith::StreamState fresh(bool precise) {
    arith::StreamState st{};
    const double seed[6] = {12345, 12345, 12345, 12345, 12345, 12345};
    arith::set_seed(st, seed);
    st.IncPrec = precise ? 1 : 0;
    return st;
}

struct Contender {
    std::string name;
    arith::Kernel kernel;  // automatic: the sequential loop instead of a fill
};

double time_once(const Contender& c, arith::StreamState& st, std::vector<double>& out, std::size_t n, int reps) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) {
        if (c.kernel == arith::Kernel::automatic) {
            for (std::size_t i = 0; i < n; ++i) out[i] = arith::rand_u01(st);
        } else {
            arith::fill_u01(st, out.data(), n);
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (static_cast<double>(n) * reps);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    std::vector<Contender> contenders = {{"sequential", arith::Kernel::automatic},
                                         {"portable", arith::Kernel::portable}};
    if (arith::use_kernel(arith::Kernel::avx2)) contenders.push_back({"avx2", arith::Kernel::avx2});
    std::printf("%-14s %-10s", "values", "switches");
    for (const Contender& c : contenders) std::printf(" %12s", c.name.c_str());
    std::printf("   (ns/value, median of %d rounds)\n", rounds);
    for (const std::size_t n : {std::size_t{1000}, std::size_t{1000000}, std::size_t{10000000}}) {
        for (const bool precise : {false, true}) {
            std::vector<double> out(n);
            // About 20 ms per measurement.
            const int reps = static_cast<int>(std::max<std::size_t>(1, 20000000 / n / (precise ? 2 : 1)));
            std::vector<std::vector<double>> samples(contenders.size());
            arith::StreamState st = fresh(precise);
            for (int r = 0; r < rounds; ++r) {
                for (std::size_t k = 0; k < contenders.size(); ++k) {
                    const std::size_t c = r % 2 ? contenders.size() - 1 - k : k;
                    if (contenders[c].kernel != arith::Kernel::automatic) arith::use_kernel(contenders[c].kernel);
                    samples[c].push_back(time_once(contenders[c], st, out, n, reps));
                }
            }
            std::printf("%-14zu %-10s", n, precise ? "precise" : "plain");
            for (auto& s : samples) {
                std::sort(s.begin(), s.end());
                std::printf(" %12.3f", s[s.size() / 2]);
            }
            std::printf("\n");
        }
    }
    return 0;
}
