#pragma once
// Linear convolutions of the stick path's density grids with their line
// kernels by FFT (FFTW), the products of all grids summed in the frequency
// domain so that one inverse transform gives the whole spectrum.
//
// The transform length is the smallest 2^a 3^b 5^c at least the grid plus the
// kernel, so the circular convolution equals the linear one.  Plans are made
// once per length (FFTW_ESTIMATE, under a lock: the planner is not
// reentrant) and kept for the program's life; executing them is reentrant.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace pf::engine {

class FftConvolver {
public:
    FftConvolver() = default;
    ~FftConvolver();
    FftConvolver(const FftConvolver&) = delete;
    FftConvolver& operator=(const FftConvolver&) = delete;

    // For `grids` grids of `size` nodes, each with its kernel of odd length
    // `klen` (the line at offsets -klen/2 .. klen/2 nodes).  The buffers only
    // grow, so that a convolver kept from call to call stops allocating.
    void prepare(size_t grids, size_t size, size_t klen);

    // Gives the buffers back.
    void release();

    // The kernels, `grids` times `klen` values one after another.
    void setKernels(std::span<const double> kernels);

    // out[i] += sum over grids p and nodes k of
    // density[p size + k] kernel_p(i stride + offset - k), kernel_p zero beyond its reach.
    void add(std::span<const double> density, long offset, long stride, std::span<double> out);

    // The transform length for these sizes, and a rough cost of one add() in
    // multiply-adds (to choose between this and the direct sum).
    static size_t length(size_t size, size_t klen);
    static double cost(size_t grids, size_t size, size_t klen);

private:
    size_t grids_ = 0, size_ = 0, klen_ = 0, length_ = 0, capacity_ = 0;
    const void* plans_ = nullptr;  // the cached forward and inverse plans of length_
    double* real_ = nullptr;       // FFTW buffers of capacity_ reals and complex numbers
    std::complex<double>* spectrum_ = nullptr;
    std::vector<std::complex<double>> kernels_, sum_;
};

}  // namespace pf::engine
