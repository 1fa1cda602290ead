#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace qarn {

// Storage for FFT input and output that the transforms can use in place of their own buffers,
// saving a copy. Any other float storage works too.
template <class T> struct FFTAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    FFTAlignedAllocator() = default;
    template <class U> FFTAlignedAllocator(const FFTAlignedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
    template <class U> bool operator==(const FFTAlignedAllocator<U>&) const noexcept { return true; }
};
using FFTFloats = std::vector<float, FFTAlignedAllocator<float>>;

// Real FFT of a power-of-two length n (FFTW, single precision), in the packed split form that
// all analysis code is written against. With X_k = Σ_j x_j·e^(−2πi·jk/n), the plain DFT:
//
//   forward  n real samples -> n/2 complex values (`real`, `imag`), each TWICE the plain DFT:
//            real[0] = 2·X_0 (DC), imag[0] = 2·X_(n/2) (Nyquist, packed beside DC),
//            real[k] + i·imag[k] = 2·X_k for 0 < k < n/2.
//            So |packed value| is twice the DFT magnitude: a bin-centred sine of amplitude A gives
//            A·n/2 (A·n/4 under a Hann window).
//   inverse  the same packed form -> n real samples, unscaled:
//            x_j = Z_0 + Z_(n/2)·(−1)^j + Σ_(0<k<n/2) 2·Re(Z_k·e^(+2πi·jk/n)),
//            with Z_0 = real[0], Z_(n/2) = imag[0]. inverse(forward(x)) = 2n·x.
//
// Plans are made once per length for the whole process, under one lock, with FFTW_ESTIMATE: a
// length always runs the same plan, so results are bit-identical on every run and thread. An
// instance owns its work buffers and serves one thread at a time; `forward` and `inverse`
// allocate nothing and take no lock.
class FFT {
public:
    // Nothing when n is not a power of two between 2 and 2^24, or FFTW cannot plan or allocate.
    static std::unique_ptr<FFT> make(std::size_t n);
    ~FFT();
    FFT(const FFT&) = delete;
    FFT& operator=(const FFT&) = delete;

    std::size_t size() const { return n_; }

    // `samples` holds n values; `real` and `imag` n/2 each. The arrays must not overlap.
    void forward(const float* samples, float* real, float* imag);
    // |real[k] + i·imag[k]|² of `forward`'s packed values for 0 < k < n/2, into `powers[k]`, bit for
    // bit what squaring `forward`'s output gives, without making the packed arrays. `powers` holds
    // n/2 values; powers[0] is left alone.
    void forwardPowers(const float* samples, float* powers);
    // `real` and `imag` hold n/2 values each; `samples` receives n. The arrays must not overlap.
    void inverse(const float* real, const float* imag, float* samples);

private:
    struct Plans;
    FFT(std::size_t n, const Plans* plans, float* time, void* frequency);
    // Runs the forward plan on `samples`; the result is `frequency_`'s n/2 + 1 complex values.
    void transform(const float* samples);

    std::size_t n_;
    const Plans* plans_;
    float* time_;      // n floats
    void* frequency_;  // n/2 + 1 interleaved complex values
};

}  // namespace qarn
