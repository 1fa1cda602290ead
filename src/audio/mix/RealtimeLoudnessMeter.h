#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "audio/mix/KWeightBiquad.h"
#include "foundation/LockedBox.h"
#include "platform/Observable.h"

namespace qarn {

class TruePeakScanner;

// The render-thread side of the live loudness meter: K-weights every mixed master block into
// overlapping 400 ms gating blocks (a new one completes every 100 ms), counts the completed blocks
// in a histogram of 0.1 dB bins from −80 dB, and keeps the raw samples in a ring for the main
// thread's true-peak scan. Everything is preallocated: feeding never allocates and holds the lock
// for one block only.
class FeedBox {
public:
    static constexpr std::int64_t ringCapacity = 32768;
    static constexpr std::size_t binCount = 1000;
    using Histogram = std::array<std::int64_t, binCount>;

    struct State {
        bool live = false;
        double sampleRate = 44100;
        std::int64_t step = 0;       // samples per 100 ms sub-block
        std::int64_t blockSize = 0;  // 4 · step
        // Shelf first, then high pass, per channel.
        KWeightBiquad shelfL{0, 0, 0, 0, 0, 0, 0}, hpL{0, 0, 0, 0, 0, 0, 0};
        KWeightBiquad shelfR{0, 0, 0, 0, 0, 0, 0}, hpR{0, 0, 0, 0, 0, 0, 0};
        // Energy of the up to four gating blocks overlapping the current sub-block; block j in slot j mod 4.
        std::array<double, 4> blockSums{};
        std::int64_t samplesProcessed = 0;
        Histogram histogram{};
        double lastBlockPower = 0;
        std::vector<float> ringL = std::vector<float>(ringCapacity, 0.0f);
        std::vector<float> ringR = std::vector<float>(ringCapacity, 0.0f);
        std::int64_t ringWrite = 0;
        std::int64_t ringCount = 0;

        // Fresh accumulators for a sample rate; feeding is accepted afterwards.
        void reset(double rate);
        // One block of frames; non-finite samples count as silence throughout.
        void process(const float* left, const float* right, std::int64_t frameCount) noexcept;
        // Counts one finished gating block of mean-square `power` and frees its slot.
        void completeBlock(double power, std::size_t slot) noexcept;
    };

    // What the main thread reads for a readout, copied under the lock into storage it owns.
    struct Reading {
        double lastBlockPower = 0;
        Histogram histogram{};
    };

    FeedBox() = default;
    FeedBox(const FeedBox&) = delete;
    FeedBox& operator=(const FeedBox&) = delete;

    // Render thread, once per mixed master block; nothing while not live or for no frames.
    void feed(const float* left, const float* right, std::int64_t frameCount) noexcept;

    // Main thread.
    void reset(double sampleRate);
    void stop();
    // Moves the waiting ring samples, oldest first, into `intoL`/`intoR` (room for ringCapacity
    // each) and returns how many there were.
    std::int64_t drainRing(float* intoL, float* intoR);
    void read(Reading& into);

    // Runs `inspect` on the state under the lock (tests and diagnostics).
    template <class Inspect> auto inspect(Inspect&& fn) { return box_.withLock(std::forward<Inspect>(fn)); }

private:
    LockedBox<State> box_{State{}};
};

// Live loudness of the master output while the transport plays (BS.1770: K-weighting, 400 ms
// gating blocks overlapping by 75 %, absolute gate −70 LUFS, relative gate −10 LU): gated
// integrated loudness, the loudness of the last 400 ms block and the true peak. The render thread
// feeds `box()`; everything else belongs to the main thread, which drains the raw samples for the
// true-peak scan, publishes a `live` readout at most every 0.1 s and a `held` one when the session
// ends.
class RealtimeLoudnessMeter {
public:
    using Clock = std::function<double()>;

    static constexpr double floorValue = -70.0;
    static constexpr double publishInterval = 0.1;

    struct Figures {
        double integratedLUFS = floorValue;
        double shortTerm = floorValue;  // the last completed 400 ms block
        double truePeakDb = floorValue;
        bool operator==(const Figures&) const = default;
    };

    // Nothing measured yet, measuring, or the final values of the last session.
    struct Readout {
        struct Idle {
            bool operator==(const Idle&) const = default;
        };
        struct Live : Figures {};
        struct Held : Figures {};
        std::variant<Idle, Live, Held> value;

        static Readout idle() { return {Idle{}}; }
        static Readout live(double integratedLUFS, double shortTerm, double truePeakDb) {
            return {Live{{integratedLUFS, shortTerm, truePeakDb}}};
        }
        static Readout held(double integratedLUFS, double shortTerm, double truePeakDb) {
            return {Held{{integratedLUFS, shortTerm, truePeakDb}}};
        }
        bool isIdle() const { return std::holds_alternative<Idle>(value); }
        bool isLive() const { return std::holds_alternative<Live>(value); }
        bool isHeld() const { return std::holds_alternative<Held>(value); }
        // The three figures of a live or held readout; the floor for idle.
        Figures figures() const;
        bool operator==(const Readout&) const = default;
    };

    // The clock gives seconds; the media clock by default.
    explicit RealtimeLoudnessMeter(Clock clock = {});
    ~RealtimeLoudnessMeter();
    RealtimeLoudnessMeter(const RealtimeLoudnessMeter&) = delete;
    RealtimeLoudnessMeter& operator=(const RealtimeLoudnessMeter&) = delete;

    Observable<Readout> readout{Readout::idle()};

    // What the master tap feeds.
    const std::shared_ptr<FeedBox>& box() const { return box_; }

    // At every start of the transport: empty accumulators, a `live(−70, −70, −70)` readout.
    void beginSession(double sampleRate);
    // After each mixed block: a `live` readout when at least 0.1 s passed since the last one.
    void publishIfDue();
    // At pause and stop: feeding ends and the final readout is `held`, with the last samples scanned.
    void endSession();
    void publishNow(bool held, bool flush);

    bool sessionActive() const { return sessionActive_; }
    void setClock(Clock clock);

    // Histogram of gating blocks → gated integrated loudness in LUFS; −70 when nothing passes the gates.
    static double gatedIntegratedLUFS(const FeedBox::Histogram& histogram);
    // Bin i stands for the centre of −80 + 0.1·i … −80 + 0.1·(i + 1) dB, as a power.
    static const std::array<double, FeedBox::binCount>& binPowers();

private:
    void consumeTruePeak(std::int64_t count, bool finalFlush);
    float scanRegion(const float* left, const float* right);

    Clock clock_;
    double lastPublishAt_ = 0;
    std::shared_ptr<FeedBox> box_ = std::make_shared<FeedBox>();
    std::unique_ptr<TruePeakScanner> scanner_;
    float truePeakAcc_ = 0;
    bool sessionActive_ = false;
    std::vector<float> carryL_, carryR_;
    std::int64_t carryStart_ = 0;  // samples of this session that full regions consumed from the carry
    std::vector<float> drainL_, drainR_;
    std::vector<float> regionL_, regionR_;  // the zero-padded region of the final flush
    FeedBox::Reading reading_;
};

}  // namespace qarn
