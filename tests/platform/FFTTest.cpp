/*
 * Checks a real-input FFT against a slow double-precision DFT and against sums worked out by hand.
 * forward() turns n samples into n/2 real and n/2 imaginary values at twice the plain DFT's scale,
 * and inverse() sums such a spectrum back without scaling. The remaining tests cover refused
 * lengths, unaligned arrays, bit-identical results across threads and the absence of allocations
 * once an instance exists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/FFT.h"
#include "support/AllocationProbe.h"

namespace qarn::testing {
namespace {

// mt19937 gives the same sequence on every platform, so failures repeat. Its 32-bit output is
// divided by 2^31 and shifted by -1: 0 becomes -1 and 2147483648 becomes 0.
std::vector<float> randomSamples(std::size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<float> samples(n);
    for (float& s : samples) s = float(double(random()) / 2147483648.0 - 1.0);
    return samples;
}

// The plain DFT in double precision.
std::vector<std::complex<double>> plainDFT(const std::vector<float>& x) {
    const std::size_t n = x.size();
    // Real input gives a mirrored spectrum, so bins 0 to n/2 say everything. Taking j * k modulo n
    // keeps the angle below one turn and the reference precise: for n = 16, j = 15 and k = 8, 120
    // becomes 8, half a turn.
    std::vector<std::complex<double>> result(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        for (std::size_t j = 0; j < n; ++j)
            result[k] += double(x[j]) * std::polar(1.0, -2.0 * M_PI * double(j * k % n) / double(n));
    return result;
}

TEST(FFT, ForwardPacksTwiceThePlainDFTWithNyquistBesideDC) {
    for (std::size_t n : {std::size_t(2), std::size_t(16), std::size_t(256)}) {
        auto fft = FFT::make(n);
        ASSERT_TRUE(fft);
        EXPECT_EQ(fft->size(), n);
        const auto x = randomSamples(n, uint32_t(n));
        std::vector<float> re(n / 2), im(n / 2);
        fft->forward(x.data(), re.data(), im.data());
        const auto X = plainDFT(x);
        const double tolerance = 1e-4 * double(n);
        EXPECT_NEAR(re[0], 2.0 * X[0].real(), tolerance) << n;
        // Bins 0 and n/2 of real input have no imaginary part, so the n/2 bin is stored in the
        // unused im[0]. That lets the spectrum fit in n floats. For n = 2 these two are the whole
        // result and the loop below does nothing.
        EXPECT_NEAR(im[0], 2.0 * X[n / 2].real(), tolerance) << n;
        for (std::size_t k = 1; k < n / 2; ++k) {
            EXPECT_NEAR(re[k], 2.0 * X[k].real(), tolerance) << n << " bin " << k;
            EXPECT_NEAR(im[k], 2.0 * X[k].imag(), tolerance) << n << " bin " << k;
        }
    }
}

TEST(FFT, HannWindowedBinCentredSineHasTheDoubledMagnitude) {
    constexpr std::size_t n = 8192;
    constexpr std::size_t bin = 1000;
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Dividing by n, not n - 1, makes the window exactly periodic, so a sine centred on a bin
        // spreads to its two neighbours alone. The peak is 0.1 * 8192 / 2 * 0.5 = 204.8 before
        // doubling, and the neighbours get half of it.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(j) / double(n));
        x[j] = float(hann * 0.1 * std::sin(2.0 * M_PI * double(bin * j) / double(n)));
    }
    auto fft = FFT::make(n);
    ASSERT_TRUE(fft);
    std::vector<float> re(n / 2), im(n / 2);
    fft->forward(x.data(), re.data(), im.data());
    auto magnitude = [&](std::size_t k) { return std::hypot(double(re[k]), double(im[k])); };
    EXPECT_NEAR(magnitude(bin), 409.6, 0.01);  // the plain DFT's 204.8, doubled
    EXPECT_NEAR(magnitude(bin - 1), 204.8, 0.01);
    EXPECT_NEAR(magnitude(bin + 1), 204.8, 0.01);
    EXPECT_LT(magnitude(bin + 5), 0.01);
}

TEST(FFT, InverseIsTheUnscaledSumOfThePackedSpectrum) {
    constexpr std::size_t n = 32;
    auto fft = FFT::make(n);
    ASSERT_TRUE(fft);
    const auto re = randomSamples(n / 2, 1), im = randomSamples(n / 2, 2);
    std::vector<float> out(n);
    fft->inverse(re.data(), im.data(), out.data());
    for (std::size_t j = 0; j < n; ++j) {
        // re[0] is the constant term and im[0] the n/2 term, which alternates in sign from sample
        // to sample. Neither has a mirror image, so they count once, while the bins in the loop
        // below count twice.
        double expected = re[0] + im[0] * (j % 2 ? -1.0 : 1.0);
        for (std::size_t k = 1; k < n / 2; ++k)
            expected +=
                2.0 *
                (std::complex<double>(re[k], im[k]) * std::polar(1.0, 2.0 * M_PI * double(j * k) / double(n))).real();
        EXPECT_NEAR(out[j], expected, 1e-4) << j;
    }

    // A round trip gives 2n times the input.
    const auto x = randomSamples(n, 3);
    std::vector<float> fre(n / 2), fim(n / 2), back(n);
    fft->forward(x.data(), fre.data(), fim.data());
    fft->inverse(fre.data(), fim.data(), back.data());
    // forward() contributes a factor of 2 and the unscaled inverse() a factor of n, so for n = 32
    // a caller must divide by 64 to get the input back.
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(back[j], 2.0 * n * x[j], 1e-3) << j;
}

// Being a power of two is not sufficient: 1 and 2^25 are refused as well, so make() also limits
// the size at both ends.
TEST(FFT, RefusesLengthsThatAreNotPowersOfTwo) {
    for (std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(12), std::size_t(1000), (std::size_t(1) << 25)})
        EXPECT_FALSE(FFT::make(n)) << n;
}

// Misaligned arrays go through the instance's own buffers and give the same bits.
TEST(FFT, AnyFloatStorageGivesTheSameResult) {
    constexpr std::size_t n = 1024;
    auto fft = FFT::make(n);
    ASSERT_TRUE(fft);
    const auto x = randomSamples(n, 4);
    FFTFloats aligned(x.begin(), x.end());
    // The spare element lets the data start one float, four bytes, past the beginning of the
    // allocation, which breaks any wider alignment.
    std::vector<float> shifted(n + 1);
    std::copy(x.begin(), x.end(), shifted.begin() + 1);

    FFTFloats re1(n / 2), im1(n / 2), out1(n);
    std::vector<float> re2(n / 2 + 1), im2(n / 2 + 1), out2(n + 1);
    fft->forward(aligned.data(), re1.data(), im1.data());
    fft->forward(shifted.data() + 1, re2.data() + 1, im2.data() + 1);
    EXPECT_EQ(std::memcmp(re1.data(), re2.data() + 1, sizeof(float) * n / 2), 0);
    EXPECT_EQ(std::memcmp(im1.data(), im2.data() + 1, sizeof(float) * n / 2), 0);
    fft->inverse(re1.data(), im1.data(), out1.data());
    fft->inverse(re1.data(), im1.data(), out2.data() + 1);
    EXPECT_EQ(std::memcmp(out1.data(), out2.data() + 1, sizeof(float) * n), 0);
    // The forward transform left its input alone.
    EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), x.begin()));
}

TEST(FFT, RunsBitIdenticallyOnEveryThreadAndAllocatesNothingWhenRunning) {
    // The lambda returns void because ASSERT_TRUE leaves the enclosing function with a bare
    // return.
    auto transform = [](std::size_t n, std::vector<float>& out) {
        const auto x = randomSamples(n, 5);
        auto fft = FFT::make(n);
        ASSERT_TRUE(fft);
        std::vector<float> re(n / 2), im(n / 2);
        out.assign(n, 0.0f);
        // Created after the vectors and the FFT, so the count covers just the three rounds of
        // transforms. Setup may allocate; running may not.
        AllocationProbe probe;
        for (int round = 0; round < 3; ++round) {
            fft->forward(x.data(), re.data(), im.data());
            fft->inverse(re.data(), im.data(), out.data());
        }
        EXPECT_EQ(probe.count(), 0u);
    };
    // 4096 is planned here first; 2048 is planned by whichever thread comes first.
    std::vector<float> here;
    transform(4096, here);
    // Sized before the threads start, so elements never move and each thread writes to its own
    // slot without a lock. The results are read after all joins.
    std::vector<std::vector<float>> there(6), fresh(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < there.size(); ++i)
        threads.emplace_back([&, i] {
            transform(4096, there[i]);
            transform(2048, fresh[i]);
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < there.size(); ++i) {
        EXPECT_EQ(std::memcmp(there[i].data(), here.data(), sizeof(float) * here.size()), 0);
        EXPECT_EQ(std::memcmp(fresh[i].data(), fresh[0].data(), sizeof(float) * fresh[0].size()), 0);
    }
}

}  // namespace
}  // namespace qarn::testing
