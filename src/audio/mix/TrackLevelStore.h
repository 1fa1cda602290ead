#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/mix/MeterBallistics.h"
#include "platform/EventLoop.h"
#include "platform/Observable.h"
#include "platform/UUID.h"

namespace qarn {

// The model behind every level meter of the mixer: tracks (keyed by identifier text), their monitor
// channels ("monitor:" + track key), buses and the master ("__master__"). The playback engine hands
// it each block's peaks on the main thread; the store publishes them at most 30 times a second,
// turns them into displayed decibels with meter ballistics, keeps an overload flag per meter and
// runs its own 1/30 s timer only while some meter still moves. Main thread only; create with
// `create`.
class TrackLevelStore : public std::enable_shared_from_this<TrackLevelStore> {
public:
    using Clock = std::function<double()>;

    struct DisplayLevel {
        std::vector<float> display;  // dB per channel
        std::vector<float> hold;     // dB per channel
        bool operator==(const DisplayLevel&) const = default;
    };
    using Levels = std::map<std::string, std::vector<float>>;
    using DisplayLevels = std::map<std::string, DisplayLevel>;

    static constexpr const char* monitorPrefix = "monitor:";
    static constexpr const char* masterKey = "__master__";
    static constexpr double publishInterval = 1.0 / 30.0;
    static constexpr double timerInterval = 1.0 / 30.0;
    // A tick steps the ballistics only this long after the last publication: while blocks arrive
    // publication drives the meters, the timer carries their fall after the transport stops.
    static constexpr double tickQuietTime = 0.022;
    static constexpr double longestStep = 0.1;
    static constexpr double overloadSeconds = 1.5;

    // The clock gives seconds; the media clock by default.
    static std::shared_ptr<TrackLevelStore> create(Clock clock = {});
    ~TrackLevelStore();
    TrackLevelStore(const TrackLevelStore&) = delete;
    TrackLevelStore& operator=(const TrackLevelStore&) = delete;

    // Published: the latest peaks per key (linear), the displayed levels per key (dB), and the
    // tracks whose monitor channel exists (written by the playback engine).
    Observable<Levels> levels;
    Observable<DisplayLevels> displayLevels;
    Observable<std::set<UUID>> monitorTrackIDs;

    // Per-channel linear peaks of one meter, pending until the next publication.
    void update(const std::string& key, std::vector<float> value);
    void stepBallistics();
    // Silences every meter; they then fall to rest.
    void zeroAll();
    // Forgets a meter: its pending and published peaks go (a track that left the mix).
    void remove(const std::string& key);

    bool isInstalled(const std::string& key) const;
    bool isOverloaded(const std::string& key) const;
    std::vector<float> level(const std::string& key, const std::optional<std::string>& monitorKey = {}) const;
    std::vector<float> levelMerged(const UUID& trackID) const;
    DisplayLevel displayLevel(const std::string& key, const std::optional<std::string>& monitorKey = {}) const;
    DisplayLevel displayLevelMerged(const UUID& trackID) const;

    std::int64_t updateCountForTest() const { return updateCount_; }
    bool isBallisticsTimerRunning() const { return timerRunning_; }
    void setClock(Clock clock);

private:
    explicit TrackLevelStore(Clock clock);
    void noteOverload(const std::string& key, const std::vector<float>& value);
    void ensureTimer();
    void stopTimer();
    void tick();
    std::optional<std::string> monitorKeyOf(const UUID& trackID) const;

    std::map<std::string, std::vector<float>> pending_;
    double lastPublishTime_ = 0;
    std::map<std::string, std::vector<MeterBallisticsState>> ballisticsStates_;
    TimerHandle ballisticsTimer_;
    bool timerRunning_ = false;
    double lastBallisticsAt_ = 0;
    Clock clock_;
    std::map<std::string, double> overloadUntil_;
    std::int64_t updateCount_ = 0;
    // Main-thread copies of what was last published, so the store never reads back through the
    // observables.
    Levels levels_;
    DisplayLevels display_;
};

}  // namespace qarn
