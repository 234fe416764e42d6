// The law of the device's draws over the whole state space: every one of
// xorshift32's 2^32 - 1 states starts one draw, computed with the kernel's
// 32-bit arithmetic (gpu/device_draws.h), and the draws beyond each tail
// point are counted exactly, for the kernels' draws and, side by side in the
// same run, for the ones before the finaliser (a normal's radius and angle,
// and a small gamma shape's boost and the normal after it, from consecutive
// outputs). A count is set against the law's expectation
// p (2^32 - 1) as z = (count - expected) / sqrt(expected (1 - p)). Each
// family is one benchmark (Student t and beta two each); a sweep takes a
// few minutes on 4 threads (KORVEL_SWEEP_THREADS, default 4). The tables go
// to stdout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/device_draws.h"
#include "stats/intervals.h"

namespace draws = korvel::gpu::device_draws;

namespace {

constexpr double kStates = 4294967295.0;

/// The draws before the finaliser: consecutive plain outputs, so that a
/// tiny one is followed by a small one.
struct ConsecutiveDraws {
    static float normal(std::uint32_t& state) {
        const float u1 = draws::rand_f32(state);
        return draws::box_muller(u1, draws::rand_f32(state));
    }
    static float mixed(std::uint32_t& state) { return draws::rand_f32(state); }
};

/// One tail: draws above `point` (or below it), with the law's probability.
struct Tail {
    std::string name;
    float point;
    bool upper;
    double law;
};

/// A family's draw from a state.
using Draw = std::function<float(std::uint32_t&)>;

std::vector<std::uint64_t> sweep(const Draw& draw, const std::vector<Tail>& tails) {
    const char* env = std::getenv("KORVEL_SWEEP_THREADS");
    const unsigned threads = std::max(1, env != nullptr ? std::atoi(env) : 4);
    std::vector<std::vector<std::uint64_t>> counts(threads, std::vector<std::uint64_t>(tails.size()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::uint64_t from = 1 + (std::uint64_t{0xFFFFFFFFu} * t) / threads;
            const std::uint64_t to = 1 + (std::uint64_t{0xFFFFFFFFu} * (t + 1)) / threads;
            std::vector<std::uint64_t>& mine = counts[t];
            for (std::uint64_t s = from; s < to; ++s) {
                std::uint32_t state = static_cast<std::uint32_t>(s);
                const float x = draw(state);
                for (std::size_t k = 0; k < tails.size(); ++k)
                    mine[k] += tails[k].upper ? x > tails[k].point : x < tails[k].point;
            }
        });
    }
    for (std::thread& t : pool) t.join();
    std::vector<std::uint64_t> total(tails.size());
    for (const auto& mine : counts)
        for (std::size_t k = 0; k < tails.size(); ++k) total[k] += mine[k];
    return total;
}

double z_of(std::uint64_t count, double law) {
    const double expected = law * kStates;
    return (static_cast<double>(count) - expected) / std::sqrt(expected * (1.0 - law));
}

/// Sweeps `now`, the kernels' draw, and `before` unless it is empty;
/// prints the table and reports the worst |z| of each. Called once per
/// family inside a benchmark's one iteration.
void run_family(benchmark::State& state, const std::string& family, const Draw& now_draw, const Draw& before_draw,
                const std::vector<Tail>& tails) {
    const bool compare = static_cast<bool>(before_draw);
    const std::vector<std::uint64_t> now = sweep(now_draw, tails);
    const std::vector<std::uint64_t> before = compare ? sweep(before_draw, tails) : std::vector<std::uint64_t>{};
    std::printf("\n%s: tail, law, expected, count and z%s\n", family.c_str(),
                compare ? "; then before the finaliser" : "");
    double worst_now = 0.0, worst_before = 0.0;
    for (std::size_t k = 0; k < tails.size(); ++k) {
        const double z = z_of(now[k], tails[k].law);
        worst_now = std::max(worst_now, std::fabs(z));
        std::printf("  %-14s %10.4g %12.0f %8llu %7.2f", tails[k].name.c_str(), tails[k].law, tails[k].law * kStates,
                    static_cast<unsigned long long>(now[k]), z);
        if (compare) {
            const double zb = z_of(before[k], tails[k].law);
            worst_before = std::max(worst_before, std::fabs(zb));
            std::printf(" %8llu %7.2f", static_cast<unsigned long long>(before[k]), zb);
        }
        std::printf("\n");
    }
    state.counters[family + " worst_z"] = worst_now;
    if (compare) state.counters[family + " worst_z_before"] = worst_before;
}

double normal_upper(double t) { return 0.5 * std::erfc(t / std::sqrt(2.0)); }

/// "> x" or "< x" in few digits.
std::string tail_name(bool upper, double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %.5g", upper ? ">" : "<", x);
    return text;
}

/// Both tails at 4.5 to 6 standard scores, at the draw's value `point(t)`.
std::vector<Tail> normal_tails(const std::function<double(double)>& point) {
    std::vector<Tail> tails;
    for (double t : {4.5, 4.75, 5.0, 5.2, 5.5, 5.75, 6.0}) {
        tails.push_back({tail_name(true, t), static_cast<float>(point(t)), true, normal_upper(t)});
        tails.push_back({tail_name(false, -t), static_cast<float>(point(-t)), false, normal_upper(t)});
    }
    return tails;
}

/// Runs a family drawn by `Family<D>` with the kernels' draws and those
/// before the finaliser.
template <template <class> class Family>
void compare_family(benchmark::State& state, const std::string& name, const std::vector<Tail>& tails) {
    run_family(state, name, Family<draws::KernelDraws>::draw, Family<ConsecutiveDraws>::draw, tails);
}

template <class D>
struct StandardNormal {
    static float draw(std::uint32_t& s) { return D::normal(s); }
};

void BM_Normal(benchmark::State& state) {
    for (auto _ : state) {
        compare_family<StandardNormal>(state, "normal(0, 1)", normal_tails([](double t) { return t; }));
    }
}

// exp(0 + 1 N), the kernel's log-normal; the tails at e^t.
template <class D>
struct LogNormal {
    static float draw(std::uint32_t& s) { return std::exp(0.0f + 1.0f * D::normal(s)); }
};

void BM_LogNormal(benchmark::State& state) {
    for (auto _ : state) {
        compare_family<LogNormal>(state, "log-normal(0, 1)", normal_tails([](double t) { return std::exp(t); }));
    }
}

/// gamma(a, 1)'s upper tail at x >= a + 1, by the continued fraction of
/// the regularized incomplete gamma.
double gamma_upper_fraction(double a, double x) {
    double b = x + 1.0 - a, c = 1e300, d = 1.0 / b, h = d;
    for (int i = 1; i < 1000; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        c = b + an / c;
        d = 1.0 / d;
        h *= d * c;
        if (std::fabs(d * c - 1.0) < 1e-16) break;
    }
    return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

/// gamma(a, 1)'s lower tail at x < a + 1, by its series.
double gamma_lower_series(double a, double x) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 1000; ++n) {
        term *= x / (a + n);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

std::vector<Tail> gamma_tails(double a, const std::vector<double>& lows, const std::vector<double>& highs) {
    std::vector<Tail> tails;
    for (double x : lows)
        tails.push_back({tail_name(false, x), static_cast<float>(x), false, gamma_lower_series(a, x)});
    for (double x : highs)
        tails.push_back({tail_name(true, x), static_cast<float>(x), true, gamma_upper_fraction(a, x)});
    return tails;
}

/// gamma(Halves / 2, 1).
template <int Halves>
struct GammaOf {
    template <class D>
    struct Family {
        static float draw(std::uint32_t& s) { return draws::sample_gamma<D>(Halves * 0.5f, 1.0f, s); }
    };
};

void BM_Gamma(benchmark::State& state) {
    for (auto _ : state) {
        // gamma(2) and gamma(0.5), whose draw starts with the boost's
        // uniform: the 1e-7, 1e-8 and 1e-9 points of either tail.
        compare_family<GammaOf<4>::Family>(
            state, "gamma(2, 1)", gamma_tails(2.0, {4.4725e-4, 1.4143e-4, 4.4722e-5}, {19.070, 21.668, 24.245}));
        compare_family<GammaOf<1>::Family>(
            state, "gamma(0.5, 1)", gamma_tails(0.5, {7.854e-15, 7.854e-17, 7.854e-19}, {14.385, 16.716, 19.022}));
    }
}

// truncated normal (0, 1) on [0, 8]: 256 tries, then the clamped mean.
template <class D>
struct Truncated {
    static float draw(std::uint32_t& s) {
        for (int attempt = 0; attempt < 256; ++attempt) {
            const float x = 0.0f + 1.0f * D::normal(s);
            if (x >= 0.0f && x <= 8.0f) return x;
        }
        return 0.0f;
    }
};

void BM_TruncatedNormal(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Tail> tails;
        for (double t : {4.5, 5.0, 5.2, 5.5, 6.0})
            tails.push_back({tail_name(true, t), static_cast<float>(t), true, 2.0 * normal_upper(t)});
        compare_family<Truncated>(state, "truncated normal(0, 1, 0, 8)", tails);
    }
}

/// Student t's upper tail at x, by the regularized incomplete beta.
double student_upper(double df, double x) {
    return 0.5 * korvel::stats::regularized_incomplete_beta(df / 2.0, 0.5, df / (df + x * x));
}

// z, then a chi-square of df as 2 gamma(df / 2): df 3, and df 1, whose
// gamma shape 0.5 takes the boost.
template <int Df>
struct StudentT {
    template <class D>
    struct Family {
        static float draw(std::uint32_t& s) {
            const float df = static_cast<float>(Df);
            const float z = D::normal(s);
            const float chi2 = draws::sample_gamma<D>(df * 0.5f, 2.0f, s);
            return 0.0f + 1.0f * z / std::max(std::sqrt(chi2 / df), 1e-38f);
        }
    };
};

void BM_StudentT(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& [df, points] : {std::pair{3.0, std::vector<double>{100.0, 200.0, 400.0, 800.0}},
                                         std::pair{1.0, std::vector<double>{3.1831e5, 3.1831e6, 3.1831e7}}}) {
            std::vector<Tail> tails;
            for (double x : points) {
                const double p = student_upper(df, x);
                tails.push_back({tail_name(true, x), static_cast<float>(x), true, p});
                tails.push_back({tail_name(false, -x), static_cast<float>(-x), false, p});
            }
            if (df == 3.0)
                compare_family<StudentT<3>::Family>(state, "student t(3)", tails);
            else
                compare_family<StudentT<1>::Family>(state, "student t(1)", tails);
        }
    }
}

// gx / (gx + gy) of two gamma draws.
template <int Alpha2, int Beta2>
struct BetaOf {
    template <class D>
    struct Family {
        static float draw(std::uint32_t& s) {
            const float gx = draws::sample_gamma<D>(Alpha2 * 0.5f, 1.0f, s);
            const float gy = draws::sample_gamma<D>(Beta2 * 0.5f, 1.0f, s);
            return gx + gy > 0.0f ? gx / (gx + gy) : 0.5f;
        }
    };
};

void BM_Beta(benchmark::State& state) {
    for (auto _ : state) {
        using korvel::stats::regularized_incomplete_beta;
        // beta(2, 5) at 1e-7, 1e-8 and 1e-9 of each tail; beta(0.5, 0.5) at
        // those of its lower tail.
        const auto tails_of = [](double a, double b, const std::vector<double>& points) {
            std::vector<Tail> tails;
            for (double x : points) {
                if (x < 0.5)
                    tails.push_back({tail_name(false, x), static_cast<float>(x), false,
                                     regularized_incomplete_beta(a, b, x)});
                else
                    tails.push_back({tail_name(true, x), static_cast<float>(x), true,
                                     regularized_incomplete_beta(b, a, 1.0 - x)});
            }
            return tails;
        };
        compare_family<BetaOf<4, 10>::Family>(state, "beta(2, 5)",
                                              tails_of(2.0, 5.0, {8.16e-5, 2.58e-5, 8.16e-6, 0.9723, 0.9825, 0.9890}));
        compare_family<BetaOf<1, 1>::Family>(state, "beta(0.5, 0.5)",
                                             tails_of(0.5, 0.5, {2.4674e-14, 2.4674e-16, 2.4674e-18}));
    }
}

// Poisson(20) by the product of uniforms.
template <class D>
struct Poisson {
    static float draw(std::uint32_t& s) { return draws::poisson_product<D>(20.0f, s); }
};

void BM_Poisson(benchmark::State& state) {
    for (auto _ : state) {
        const double lambda = 20.0;
        std::vector<double> pmf(80);
        pmf[0] = std::exp(-lambda);
        for (std::size_t k = 1; k < pmf.size(); ++k) pmf[k] = pmf[k - 1] * lambda / static_cast<double>(k);
        std::vector<Tail> tails;
        double below = 0.0;
        for (int k = 0; k <= 4; ++k) {
            below += pmf[k];
            tails.push_back({"<= " + std::to_string(k), static_cast<float>(k + 0.5), false, below});
        }
        for (int k : {40, 45, 50}) {
            double above = 0.0;
            for (std::size_t j = k; j < pmf.size(); ++j) above += pmf[j];
            tails.push_back({">= " + std::to_string(k), static_cast<float>(k - 0.5), true, above});
        }
        compare_family<Poisson>(state, "poisson(20)", tails);
    }
}

// binomial(16, 0.02) by its trials, which read plain uniforms: one sweep.
void BM_Binomial(benchmark::State& state) {
    for (auto _ : state) {
        const int n = 16;
        const double p = 0.02;
        std::vector<Tail> tails;
        for (int k = 3; k <= 6; ++k) {
            double above = 0.0;
            for (int j = k; j <= n; ++j)
                above += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0)) *
                         std::pow(p, j) * std::pow(1.0 - p, n - j);
            tails.push_back({">= " + std::to_string(k), static_cast<float>(k - 0.5), true, above});
        }
        run_family(state, "binomial(16, 0.02)",
                   [](std::uint32_t& s) {
                       std::uint32_t hits = 0;
                       for (int trial = 0; trial < 16; ++trial) hits += draws::rand_f32(s) < 0.02f;
                       return static_cast<float>(hits);
                   },
                   {}, tails);
    }
}

}  // namespace

BENCHMARK(BM_Normal)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LogNormal)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Gamma)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TruncatedNormal)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StudentT)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Beta)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Poisson)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Binomial)->Iterations(1)->Unit(benchmark::kSecond);
