/*
 * Declares two abstract interfaces through which the executor drives playback and project files
 * without knowing the shell behind them, with the plain values and the error that pass between the
 * two sides. The project calls answer with an AgentProjectSnapshot, except the package export,
 * which answers with a summary of the written file.
 */
#pragma once
// What the graphical shell lends the agent executor: its transport and its project opener. Both
// are used on the main thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace qarn {

// Forward declarations are enough, as these types are only handed out through shared_ptr; code
// that calls into them needs their own headers.
class Arranger;
class AgentPlaybackEngine;

struct AgentProjectSnapshot {
    // Unset when the project has no folder; the agent's payload then carries a null root.
    std::optional<std::filesystem::path> root;
    std::string name;
    int64_t trackCount = 0;
    int64_t audioTrackCount = 0;
    int64_t threadCount = 0;
    bool operator==(const AgentProjectSnapshot&) const = default;
};

struct AgentProjectPackageSummary {
    std::filesystem::path path;
    int64_t bytes = 0;
    bool includeSounds = false;
    bool operator==(const AgentProjectPackageSummary&) const = default;
};

class AgentProjectFileError : public Error {
public:
    enum class Kind { notADirectory, openFailed, writeFailed, noProjectOpen };
    AgentProjectFileError(Kind kind, std::string payload = {});
    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    // The user message ("Cannot open project: <detail>").
    std::string message() const;
    std::string describe() const override;
    // Compares the payload for noProjectOpen too, although message() does not show it.
    friend bool operator==(const AgentProjectFileError& a, const AgentProjectFileError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    Kind kind_;
    std::string payload_;
};

class AgentTransportBridge {
public:
    virtual ~AgentTransportBridge() = default;
    virtual bool isPlaying() const = 0;
    virtual double playheadBar() const = 0;
    virtual void play(double fromBar) = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek(double toBar) = 0;
};

// An implementation reports failure by throwing, since neither result type has a field for it.
class AgentProjectLifecycleHost {
public:
    virtual ~AgentProjectLifecycleHost() = default;
    virtual std::shared_ptr<Arranger> arranger() const = 0;
    virtual std::shared_ptr<AgentPlaybackEngine> player() const = 0;
    virtual AgentProjectSnapshot openProject(const std::filesystem::path& at) = 0;
    virtual AgentProjectSnapshot saveProject(const std::filesystem::path& to) = 0;
    virtual AgentProjectSnapshot newProject() = 0;
    virtual AgentProjectPackageSummary exportPackage(const std::filesystem::path& to, bool includeSounds) = 0;
    virtual AgentProjectSnapshot restoreBackup(const std::filesystem::path& from) = 0;
};

}  // namespace qarn
