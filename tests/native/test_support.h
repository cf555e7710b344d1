// Small helpers shared by the native tests.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

// The message of the E that f() throws, or "" when it returns normally. Any
// other exception is a test failure (reported here so the rest of the test
// still runs) and yields a message no expectation will match.
template <class E = std::exception, class F>
std::string message_of(F&& f) {
    try {
        try {
            std::forward<F>(f)();
        } catch (const E& e) {
            return e.what();
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return std::string("<unexpected exception> ") + e.what();
    } catch (...) {
        ADD_FAILURE() << "unexpected non-standard exception";
        return "<unexpected non-standard exception>";
    }
    return "";
}

// The two vectors hold the same bytes.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// f() run with n OpenMP threads.
template <class F>
auto with_threads(int n, F f) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(n);
    auto result = f();
    omp_set_num_threads(before);
    return result;
}

// Pearson goodness of fit of `counts` (n draws in all) against bin
// probabilities `p`. Neighbouring bins are pooled until each expects at least
// 20 draws, so thin tails do not dominate; a draw in a bin of probability 0
// makes the statistic infinite. `bound` is the statistic a correct
// sampler exceeds with probability about 1e-6 (Wilson-Hilferty).
struct ChiSquare {
    double statistic = 0.0;
    double bound = 0.0;
    int dof = 0;
};

inline ChiSquare chi_square(const std::vector<long>& counts, const std::vector<double>& p, long n) {
    ChiSquare r;
    std::vector<double> observed(1, 0.0), expected(1, 0.0);
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // Draws where none can fall are a certain misfit.
        if (!(p[k] > 0.0) && counts[k] > 0) r.statistic = INFINITY;
        if (expected.back() >= 20.0) {
            observed.push_back(0.0);
            expected.push_back(0.0);
        }
        observed.back() += static_cast<double>(counts[k]);
        expected.back() += p[k] * static_cast<double>(n);
    }
    if (expected.size() > 1 && expected.back() < 20.0) {
        observed[observed.size() - 2] += observed.back();
        expected[expected.size() - 2] += expected.back();
        observed.pop_back();
        expected.pop_back();
    }
    const int bins = static_cast<int>(expected.size());
    for (int b = 0; b < bins; ++b) {
        if (expected[b] > 0.0) r.statistic += (observed[b] - expected[b]) * (observed[b] - expected[b]) / expected[b];
    }
    r.dof = bins > 1 ? bins - 1 : 1;
    const double k = r.dof;
    const double z = 4.75;
    const double a = 2.0 / (9.0 * k);
    r.bound = k * std::pow(1.0 - a + z * std::sqrt(a), 3.0);
    return r;
}

}  // namespace vorn::test
