/*
 * Backs FftConvolver with FFTW. A process-wide cache hands out one forward and one inverse plan
 * per transform length, and each convolver holds its own aligned buffers and its kernels' spectra.
 * Calls go prepare, then setKernels, then add as often as needed; length() and cost() need no
 * state.
 */
#include "engine/convolve.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace pf::engine {

namespace {

struct Plans {
    fftw_plan forward, inverse;
};

// The plans by length; destroyed at exit with FFTW's own tables, so that a
// leak check at exit finds nothing.
struct PlanCache {
    // The lock guards both the map and the planner. Returned references stay valid after the lock
    // is released, because map entries never move and are removed only at exit.
    std::mutex lock;
    std::map<size_t, Plans> plans;
    ~PlanCache() {
        for (auto& [n, p] : plans) {
            fftw_destroy_plan(p.forward);
            fftw_destroy_plan(p.inverse);
        }
        fftw_cleanup();
    }
};

const Plans& plansFor(size_t n) {
    static PlanCache cached;
    std::lock_guard<std::mutex> guard(cached.lock);
    std::map<size_t, Plans>& cache = cached.plans;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    // Plans are made on scratch arrays that are freed right away. They later run through
    // fftw_execute_dft_* on the convolver's own fftw_alloc_* buffers.
    double* r = fftw_alloc_real(n);
    fftw_complex* c = fftw_alloc_complex(n / 2 + 1);
    const int len = static_cast<int>(n);
    Plans p{fftw_plan_dft_r2c_1d(len, r, c, FFTW_ESTIMATE), fftw_plan_dft_c2r_1d(len, c, r, FFTW_ESTIMATE)};
    fftw_free(r);
    fftw_free(c);
    return cache.emplace(n, p).first->second;
}

}  // namespace

// Tries every 3^b 5^c multiplied by powers of 2 up to the size needed, keeping the smallest that
// reaches size + klen. Size 100 with klen 21 needs 121, and 125 = 5^3 beats 128.
size_t FftConvolver::length(size_t size, size_t klen) {
    const size_t need = size + klen;
    size_t best = 1;
    while (best < need) best *= 2;
    for (size_t p5 = 1; p5 < best; p5 *= 5)
        for (size_t p35 = p5; p35 < best; p35 *= 3) {
            size_t v = p35;
            while (v < need) v *= 2;
            best = std::min(best, v);
        }
    return best;
}

// Counts grids + 1 transforms (one per grid plus the inverse) at 2.5 n log2 n each, plus 4 n per
// grid for the products and sums.
double FftConvolver::cost(size_t grids, size_t size, size_t klen) {
    const double n = static_cast<double>(length(size, klen));
    return (static_cast<double>(grids) + 1.0) * 2.5 * n * std::log2(n) + 4.0 * static_cast<double>(grids) * n;
}

FftConvolver::~FftConvolver() {
    fftw_free(real_);
    fftw_free(spectrum_);
}

void FftConvolver::prepare(size_t grids, size_t size, size_t klen) {
    grids_ = grids;
    size_ = size;
    klen_ = klen;
    length_ = length(size, klen);
    plans_ = &plansFor(length_);
    // kernels_ and sum_ are resized on every call; only the FFTW buffers keep their larger
    // capacity.
    if (length_ > capacity_) {
        fftw_free(real_);
        fftw_free(spectrum_);
        capacity_ = length_;
        real_ = fftw_alloc_real(capacity_);
        spectrum_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(capacity_ / 2 + 1));
    }
    kernels_.resize(grids_ * (length_ / 2 + 1));
    sum_.resize(length_ / 2 + 1);
}

void FftConvolver::release() {
    fftw_free(real_);
    fftw_free(spectrum_);
    real_ = nullptr;
    spectrum_ = nullptr;
    capacity_ = 0;
    std::vector<std::complex<double>>().swap(kernels_);
    std::vector<std::complex<double>>().swap(sum_);
}

void FftConvolver::setKernels(std::span<const double> kernels) {
    const Plans& p = *static_cast<const Plans*>(plans_);
    const size_t half = length_ / 2 + 1, reach = klen_ / 2;
    for (size_t g = 0; g < grids_; ++g) {
        // offset j at index j mod length
        std::fill(real_, real_ + length_, 0.0);
        const double* k = kernels.data() + g * klen_;
        // Kernel entry i holds offset i - reach. With klen 5 and length 125, entries 0..4 land at
        // indices 123, 124, 0, 1, 2.
        for (size_t i = 0; i < klen_; ++i) real_[(i + length_ - reach) % length_] = k[i];
        fftw_execute_dft_r2c(p.forward, real_, reinterpret_cast<fftw_complex*>(spectrum_));
        std::copy(spectrum_, spectrum_ + half, kernels_.begin() + g * half);
    }
}

void FftConvolver::add(std::span<const double> density, long offset, long stride, std::span<double> out) {
    const Plans& p = *static_cast<const Plans*>(plans_);
    const size_t half = length_ / 2 + 1;
    std::fill(sum_.begin(), sum_.end(), 0.0);
    for (size_t g = 0; g < grids_; ++g) {
        const double* d = density.data() + g * size_;
        // An all-zero grid adds nothing, so its transform is skipped.
        if (std::all_of(d, d + size_, [](double v) { return v == 0.0; })) continue;
        std::copy(d, d + size_, real_);
        std::fill(real_ + size_, real_ + length_, 0.0);
        fftw_execute_dft_r2c(p.forward, real_, reinterpret_cast<fftw_complex*>(spectrum_));
        const std::complex<double>* k = kernels_.data() + g * half;
        for (size_t i = 0; i < half; ++i) sum_[i] += spectrum_[i] * k[i];
    }
    // The sum is copied into the FFTW buffer spectrum_ for the inverse. FFTW's c2r output is
    // unnormalized, hence the 1/length scale below.
    std::copy(sum_.begin(), sum_.end(), spectrum_);
    fftw_execute_dft_c2r(p.inverse, reinterpret_cast<fftw_complex*>(spectrum_), real_);
    const double scale = 1.0 / static_cast<double>(length_);
    const long n = static_cast<long>(length_);
    // Each step subtracts n at most once, so stride must lie between 0 and n. Offset -3 with n 125
    // starts at 122.
    long k = (offset % n + n) % n;  // of point i: (i stride + offset) mod n, stepped without a division
    for (size_t i = 0; i < out.size(); ++i, k = k + stride >= n ? k + stride - n : k + stride) out[i] += real_[k] * scale;
}

}  // namespace pf::engine
