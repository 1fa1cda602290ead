/*
 * Turns a burst of slider edits into a single write. setAttack and setRelease clean the value,
 * publish it through the observable and stage the current pair, and each edit swaps the waiting
 * flush task for a new one. Once the interval passes without an edit, flushLater calls flushNow,
 * which takes the pending pair and hands it to the write function. The wait reaches the model
 * through a weak pointer, so the model has to be owned by a shared pointer, as make arranges.
 */
#include "ui/SoundEnvelopeEditModel.h"

#include <algorithm>
#include <utility>

namespace qarn {

bool SoundEnvelopeEditing::canEdit(const std::string& soundID) { return !soundID.starts_with("ext:"); }

namespace sound_envelope_edit {

std::optional<std::int64_t> wholeMs(std::optional<double> clamped) {
    // The cast drops any fraction, so rounding has to happen in the clamp that supplies the value.
    return clamped ? std::optional<std::int64_t>(static_cast<std::int64_t>(*clamped)) : std::nullopt;
}

std::optional<double> asReal(std::optional<std::int64_t> ms) {
    return ms ? std::optional<double>(static_cast<double>(*ms)) : std::nullopt;
}

}  // namespace sound_envelope_edit

using sound_envelope_edit::asReal;
using sound_envelope_edit::wholeMs;

std::optional<std::int64_t> SoundEnvelopeEditCoalescer::attackRule(std::optional<double> ms) {
    return wholeMs(SoundEnvelopeForLoad::clampedAttackMs(ms));
}

std::optional<std::int64_t> SoundEnvelopeEditCoalescer::releaseRule(std::optional<double> ms) {
    return wholeMs(SoundEnvelopeForLoad::clampedReleaseMs(ms));
}

void SoundEnvelopeEditCoalescer::stage(std::optional<double> attackMs, std::optional<double> releaseMs) {
    pending = SoundEnvelopeForLoad{attackRule(attackMs), releaseRule(releaseMs)};
}

std::optional<SoundEnvelopeForLoad> SoundEnvelopeEditCoalescer::takePending() {
    return std::exchange(pending, std::nullopt);
}

std::shared_ptr<SoundEnvelopeEditModel> SoundEnvelopeEditModel::make(std::string trackID,
                                                                     std::optional<double> attackMs,
                                                                     std::optional<double> releaseMs,
                                                                     std::int64_t debounceMs, Write write) {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<SoundEnvelopeEditModel>(
        new SoundEnvelopeEditModel(std::move(trackID), attackMs, releaseMs, debounceMs, std::move(write)));
}

SoundEnvelopeEditModel::SoundEnvelopeEditModel(std::string trackID, std::optional<double> attack,
                                               std::optional<double> release, std::int64_t debounceMs, Write write)
    : attackMs(asReal(SoundEnvelopeEditCoalescer::attackRule(attack))),
      releaseMs(asReal(SoundEnvelopeEditCoalescer::releaseRule(release))), trackID_(std::move(trackID)),
      debounceMs_(std::max<std::int64_t>(debounceMs, 0)), write_(std::move(write)) {}

// The wait finds no model and writes nothing; cancelling only lets it end sooner.
SoundEnvelopeEditModel::~SoundEnvelopeEditModel() {
    if (flushTask_) flushTask_->cancel();
}

void SoundEnvelopeEditModel::setAttack(std::optional<double> ms) {
    attackMs.set(asReal(SoundEnvelopeEditCoalescer::attackRule(ms)));
    stage();
}

void SoundEnvelopeEditModel::setRelease(std::optional<double> ms) {
    releaseMs.set(asReal(SoundEnvelopeEditCoalescer::releaseRule(ms)));
    stage();
}

void SoundEnvelopeEditModel::stage() {
    // Both shown values go in, so a later edit replaces the pending pair without losing the
    // earlier one: attack 10, then release 300, leaves the single pair 10 and 300.
    coalescer_.stage(attackMs.get(), releaseMs.get());
    if (flushTask_) flushTask_->cancel();
    CancellationToken token;
    flushTask_ = spawnOnMain(flushLater(weak_from_this(), debounceMs_, token), token);
}

Task<void> SoundEnvelopeEditModel::flushLater(std::weak_ptr<SoundEnvelopeEditModel> model, std::int64_t debounceMs,
                                              CancellationToken token) {
    if (debounceMs > 0) co_await sleepFor(static_cast<double>(debounceMs) / 1000.0, token);
    // Cancelling ends the sleep early, so without this test a replaced wait would flush in the
    // middle of a drag.
    if (token.isCancelled()) co_return;
    if (auto alive = model.lock()) alive->flushNow();
}

void SoundEnvelopeEditModel::flushNow() {
    // On a direct call this stops the waiting flush; when flushLater is the caller, its own token
    // check is already behind it and the write still happens.
    if (flushTask_) flushTask_->cancel();
    flushTask_.reset();
    // The slot is emptied before the write, so a repeated flush writes nothing. With no write
    // function the pair is dropped.
    const auto change = coalescer_.takePending();
    if (!change || !write_) return;
    write_(trackID_, asReal(change->attackMs), asReal(change->releaseMs));
}

}  // namespace qarn
