#include "platform/FFT.h"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>

namespace qarn {

struct FFT::Plans {
    fftwf_plan forward;
    fftwf_plan inverse;
};

namespace fft_detail {

// FFTW's planner is not thread-safe; executing a finished plan on other arrays is.
std::mutex& plannerLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

bool isPowerOfTwo(std::size_t n) { return n >= 2 && (n & (n - 1)) == 0; }

// FFTW requires arrays handed to a plan later to share the alignment of the ones it planned with.
bool sameAlignment(const void* a, const void* b) {
    return fftwf_alignment_of(const_cast<float*>(static_cast<const float*>(a))) ==
           fftwf_alignment_of(const_cast<float*>(static_cast<const float*>(b)));
}

}  // namespace fft_detail

std::unique_ptr<FFT> FFT::make(std::size_t n) {
    if (!fft_detail::isPowerOfTwo(n) || n > (std::size_t{1} << 24)) return nullptr;
    auto* time = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    auto* frequency = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    if (!time || !frequency) {
        fftwf_free(time);
        fftwf_free(frequency);
        return nullptr;
    }
    std::memset(time, 0, sizeof(float) * n);
    std::memset(frequency, 0, sizeof(fftwf_complex) * (n / 2 + 1));

    const Plans* plans = nullptr;
    {
        std::lock_guard<std::mutex> guard(fft_detail::plannerLock());
        // Plans live for the whole process, so no instance ever waits for or destroys one.
        static auto* planTable = new std::map<std::size_t, Plans*>;
        auto& table = *planTable;
        auto found = table.find(n);
        if (found != table.end()) {
            plans = found->second;
        } else {
            const int length = static_cast<int>(n);
            // FFTW_ESTIMATE plans without measuring, so they never touch these arrays' contents.
            fftwf_plan forward = fftwf_plan_dft_r2c_1d(length, time, frequency, FFTW_ESTIMATE);
            fftwf_plan inverse = fftwf_plan_dft_c2r_1d(length, frequency, time, FFTW_ESTIMATE);
            if (forward && inverse) {
                auto* made = new Plans{forward, inverse};
                table.emplace(n, made);
                plans = made;
            } else {
                if (forward) fftwf_destroy_plan(forward);
                if (inverse) fftwf_destroy_plan(inverse);
            }
        }
    }
    if (!plans) {
        fftwf_free(time);
        fftwf_free(frequency);
        return nullptr;
    }
    return std::unique_ptr<FFT>(new FFT(n, plans, time, frequency));
}

FFT::FFT(std::size_t n, const Plans* plans, float* time, void* frequency)
    : n_(n), plans_(plans), time_(time), frequency_(frequency) {}

FFT::~FFT() {
    fftwf_free(time_);
    fftwf_free(frequency_);
}

void FFT::transform(const float* samples) {
    auto* spectrum = static_cast<fftwf_complex*>(frequency_);
    // An out-of-place real-to-complex plan leaves its input alone, so aligned input is read directly.
    if (fft_detail::sameAlignment(samples, time_)) {
        fftwf_execute_dft_r2c(plans_->forward, const_cast<float*>(samples), spectrum);
    } else {
        std::memcpy(time_, samples, sizeof(float) * n_);
        fftwf_execute_dft_r2c(plans_->forward, time_, spectrum);
    }
}

void FFT::forward(const float* samples, float* real, float* imag) {
    transform(samples);
    const auto* spectrum = static_cast<const fftwf_complex*>(frequency_);
    const std::size_t half = n_ / 2;
    real[0] = 2.0f * spectrum[0][0];
    imag[0] = 2.0f * spectrum[half][0];
    for (std::size_t k = 1; k < half; ++k) {
        real[k] = 2.0f * spectrum[k][0];
        imag[k] = 2.0f * spectrum[k][1];
    }
}

void FFT::forwardPowers(const float* samples, float* powers) {
    transform(samples);
    const auto* spectrum = static_cast<const fftwf_complex*>(frequency_);
    const std::size_t half = n_ / 2;
    // The same doubling and squaring as `forward` and its caller, in the same order.
    for (std::size_t k = 1; k < half; ++k) {
        const float re = 2.0f * spectrum[k][0];
        const float im = 2.0f * spectrum[k][1];
        powers[k] = re * re + im * im;
    }
}

void FFT::inverse(const float* real, const float* imag, float* samples) {
    auto* spectrum = static_cast<fftwf_complex*>(frequency_);
    const std::size_t half = n_ / 2;
    // The complex-to-real plan overwrites its input, so the spectrum is laid out anew each time.
    spectrum[0][0] = real[0];
    spectrum[0][1] = 0.0f;
    for (std::size_t k = 1; k < half; ++k) {
        spectrum[k][0] = real[k];
        spectrum[k][1] = imag[k];
    }
    spectrum[half][0] = imag[0];
    spectrum[half][1] = 0.0f;
    if (fft_detail::sameAlignment(samples, time_)) {
        fftwf_execute_dft_c2r(plans_->inverse, spectrum, samples);
    } else {
        fftwf_execute_dft_c2r(plans_->inverse, spectrum, time_);
        std::memcpy(samples, time_, sizeof(float) * n_);
    }
}

}  // namespace qarn
