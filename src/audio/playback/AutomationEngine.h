#pragma once
// Plays the project's automation lanes while the transport runs: every 0.02 s on the main loop it
// evaluates the lanes at the playhead and sends the resulting track and master volumes and pans,
// effect parameters and effect mixes to the dispatcher, only where they changed. It remembers the
// manual values of everything its lanes drive when sampling starts, and puts them back when
// sampling stops in read mode. It never edits the document. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "audio/playback/AutomationDispatching.h"
#include "model/document/Arrangement.h"
#include "platform/EventLoop.h"
#include "platform/Observable.h"

namespace qarn {

enum class AutomationMode { off, read, readWrite };
const char* toString(AutomationMode mode);

class AutomationEngine {
public:
    static constexpr double controlInterval = 0.02;

    using Clock = std::function<double()>;  // playhead in bars, 0-based
    // The current document; the reference is used only during the call that asked for it.
    using ArrangementProvider = std::function<const Arrangement&()>;

    // `loop` runs the control timer; the main loop when none is given.
    AutomationEngine(Clock clock, ArrangementProvider arrangement, AutomationDispatching* dispatcher,
                     EventLoop* loop = nullptr);
    ~AutomationEngine();
    AutomationEngine(const AutomationEngine&) = delete;
    AutomationEngine& operator=(const AutomationEngine&) = delete;

    void updateDispatcher(AutomationDispatching* dispatcher) { dispatcher_ = dispatcher; }
    void setPlaying(bool playing);
    AutomationMode mode() const { return mode_; }
    void setMode(AutomationMode mode);
    void beginWriteGesture(const std::string& trackID) { activeWriteTrackIDs_.insert(trackID); }
    void endWriteGesture(const std::string& trackID) { activeWriteTrackIDs_.erase(trackID); }
    // One control step; the timer calls it while sampling.
    void tick();

    bool holdsEndpointsOutside = true;
    bool isSampling() const { return isSampling_.get(); }
    bool isPlaying() const { return isPlaying_; }

    // What the lanes drive now, per identifier (the master under its key): dB, -100...100, and per
    // effect key ("<slot UUID>|<param>" or "<slot UUID>|mix") the parameter value or mix.
    using ValueMap = std::map<std::string, float>;
    using EffectValueMap = std::map<std::string, ValueMap>;
    // Published as whole immutable maps, so a step hands them over without copying.
    using Published = std::shared_ptr<const ValueMap>;
    using PublishedEffects = std::shared_ptr<const EffectValueMap>;
    Observable<bool>& isSamplingObservable() { return isSampling_; }
    Observable<Published>& automatedVolumesObservable() { return automatedVolumes_; }
    Observable<Published>& automatedPansObservable() { return automatedPans_; }
    Observable<PublishedEffects>& automatedEffectParamsObservable() { return automatedEffectParams_; }
    const ValueMap& automatedVolumes() const { return *publishedVolumes_; }
    const ValueMap& automatedPans() const { return *publishedPans_; }
    const EffectValueMap& automatedEffectParams() const { return publishedEffects_; }
    const ValueMap& manualVolumes() const { return manualVolumes_; }
    const ValueMap& manualPans() const { return manualPans_; }
    const std::set<std::string>& activeWriteTrackIDs() const { return activeWriteTrackIDs_; }

private:
    void startSamplingIfNeeded();
    void stopSampling(bool restoreManual);
    void snapshotManualValues();
    void sendVolume(const std::string& id, float value);
    void sendPan(const std::string& id, float value);
    void applyEffectParam(const std::string& trackID, const Arrangement& arrangement, const UUID& slotID,
                          const std::string& key, float normalized);
    void applyEffectMix(const std::string& trackID, const Arrangement& arrangement, const UUID& slotID,
                        float normalized);
    void sendEffectValue(const std::string& trackID, std::int64_t index, const std::string& shortKey,
                         const std::string* paramKey, float value);
    void publishVolumes(ValueMap values);
    void publishPans(ValueMap values);
    void publishEffects(EffectValueMap values);

    Clock clock_;
    ArrangementProvider arrangementProvider_;
    AutomationDispatching* dispatcher_ = nullptr;
    EventLoop* loop_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    AutomationMode mode_ = AutomationMode::off;
    bool isPlaying_ = false;
    TimerHandle timer_;
    Observable<bool> isSampling_{false};
    Observable<Published> automatedVolumes_{std::make_shared<const ValueMap>()};
    Observable<Published> automatedPans_{std::make_shared<const ValueMap>()};
    Observable<PublishedEffects> automatedEffectParams_{std::make_shared<const EffectValueMap>()};
    // The values last published, compared with before an assignment so views hear only changes.
    Published publishedVolumes_ = std::make_shared<const ValueMap>();
    Published publishedPans_ = std::make_shared<const ValueMap>();
    EffectValueMap publishedEffects_;
    // Counts changes to publishedEffects_ made by a step, so one step publishes at most once.
    std::uint64_t publishedEffectCount_ = 0;

    ValueMap manualVolumes_;
    ValueMap manualPans_;
    std::set<std::string> activeWriteTrackIDs_;
    ValueMap lastDispatchedVolumes_;
    ValueMap lastDispatchedPans_;
    ValueMap lastDispatchedEffectParams_;
};

}  // namespace qarn
