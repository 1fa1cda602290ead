// The file and process work of the setup flow and its undoing.
#include <algorithm>
#include <system_error>

#include "agent/setup/AgentSetupConfigEditor.h"
#include "agent/setup/AgentSetupFlow.h"
#include "agent/setup/AgentSetupPayload.h"
#include "platform/Files.h"

namespace qarn {

namespace {

constexpr const char* skippedFaceSuffix = " (compat face absent, skipped, not created)";

AgentSetupMethod methodFor(const AgentSetupFileTarget& target) {
    return target.isTOML() ? AgentSetupMethod::toml : AgentSetupMethod::json;
}

AgentSetupIOResult writeSingleTarget(const AgentSetupIOPlan& plan, const AgentSetupFileTarget& target) {
    AgentSetupIOResult result;
    result.receipts.push_back(
        AgentSetupWriter::write(plan.serverName, plan.command, plan.arguments, target, plan.home, plan.beforeWriting));
    result.method = methodFor(target);
    result.configPath = target.expanded(plan.home);
    return result;
}

AgentSetupIOResult writePair(const AgentSetupIOPlan& plan, const AgentSetupStrategy::FilePair& pair) {
    AgentSetupIOResult result;
    std::vector<std::string> written;
    std::exception_ptr firstError;
    for (const AgentSetupFileTarget* face : {&pair.primary, &pair.secondary}) {
        const std::string path = face->expanded(plan.home);
        if (face == &pair.secondary) {
            const std::filesystem::path folder = std::filesystem::path(path).parent_path();
            if (!existsNoFollow(folder)) {
                result.degradedFaces.push_back(path + skippedFaceSuffix);
                continue;
            }
        }
        try {
            result.receipts.push_back(AgentSetupWriter::write(plan.serverName, plan.command, plan.arguments, *face,
                                                              plan.home, plan.beforeWriting));
            written.push_back(path);
        } catch (...) {
            result.degradedFaces.push_back(path);
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (written.empty()) std::rethrow_exception(firstError);
    result.method = methodFor(pair.primary);
    result.configPath = written.front();
    result.extraConfigPaths.assign(written.begin() + 1, written.end());
    return result;
}

}  // namespace

AgentSetupIOResult AgentSetupFlow::performIO(const AgentSetupIOPlan& plan, const AgentSetupCommandExecutor& executor) {
    using S = AgentSetupStrategy;
    auto reached = [&](std::string_view step) {
        if (plan.stepReached) plan.stepReached(step);
    };
    AgentSetupTokenFile::write(plan.token, plan.tokenFilePath);
    reached("token");
    const std::filesystem::path payload = AgentSetupPayload::writeText(plan.payloadDirectory, plan.payloadText);
    reached("instructions");

    AgentSetupIOResult result;
    const auto& strategy = plan.entry.strategy.value;
    if (const auto* cli = std::get_if<S::CLIThenFile>(&strategy)) {
        bool done = false;
        if (const auto program = AgentSetupCLI::resolveExecutable(AgentSetupCLI::claudeExecutableName,
                                                                  plan.cliSearchPath, plan.home)) {
            const AgentSetupCLIOutcome outcome = AgentSetupCLI::installClaudeCode(
                *program, plan.serverName, plan.command, plan.arguments, executor);
            if (outcome.kind != AgentSetupCLIOutcome::Kind::unavailable) {
                result.method = AgentSetupMethod::cli;
                result.cliRegistered = outcome.kind == AgentSetupCLIOutcome::Kind::written;
                if (result.cliRegistered) result.cliScope = outcome.scope;
                done = true;
            }
        }
        if (!done) result = writeSingleTarget(plan, cli->fallback);
    } else if (const auto* file = std::get_if<S::File>(&strategy)) {
        result = writeSingleTarget(plan, file->target);
    } else if (const auto* pair = std::get_if<S::FilePair>(&strategy)) {
        result = writePair(plan, *pair);
    } else {
        result.method = AgentSetupMethod::copy;
    }
    reached("configured");
    result.payloadURL = payload;
    return result;
}

bool AgentSetupFlow::performRollback(const AgentSetupRollbackPlan& plan, const AgentSetupCommandExecutor& executor) {
    for (const auto& receipt : plan.receipts) {
        try {
            AgentSetupWriter::revert(receipt, plan.home);
        } catch (const std::exception&) {}
    }
    bool registrationLeft = false;
    if (plan.removeThroughCLI && plan.entry.strategy.isCLIThenFile()) {
        registrationLeft = true;
        if (const auto program = AgentSetupCLI::resolveExecutable(AgentSetupCLI::claudeExecutableName,
                                                                  plan.cliSearchPath, plan.home)) {
            try {
                AgentSetupCLI::removeClaudeCode(*program, plan.serverName, executor, plan.cliScope,
                                                plan.registeredTokenFile.empty()
                                                    ? std::vector<std::string>{}
                                                    : std::vector<std::string>{plan.registeredTokenFile});
                // Gone only once the listing shows nothing that may read the token file.
                registrationLeft = false;
                for (const auto& line : AgentSetupCLI::listedServer(*program, plan.serverName, executor))
                    if (AgentSetupCLI::lineReads(line, plan.registeredTokenFile) != AgentSetupCLI::Reading::other)
                        registrationLeft = true;
            } catch (const std::exception&) {
                registrationLeft = true;
            }
        }
    }
    if (!plan.tokenFilePath.empty()) AgentSetupTokenFile::remove(plan.tokenFilePath);
    return registrationLeft;
}

namespace {

// What the listing says of the servers reading `paths`: whether one reads one of them; throws when
// a line cannot be told apart from one that does, or, once they were `removed`, when one may still.
bool listsReading(const std::string& program, const std::string& serverName, const std::vector<std::string>& paths,
                  const AgentSetupCommandExecutor& executor, bool removed) {
    bool reads = false;
    for (const auto& line : AgentSetupCLI::listedServer(program, serverName, executor))
        for (const auto& path : paths) {
            const AgentSetupCLI::Reading reading = AgentSetupCLI::lineReads(line, path);
            if (reading == AgentSetupCLI::Reading::other) continue;
            if (reading == AgentSetupCLI::Reading::cutShort) throw AgentSetupCLIError::cutShortListing(line, path);
            if (removed) throw AgentSetupCLIError::stillListed(line);
            if (reading == AgentSetupCLI::Reading::unclear) throw AgentSetupCLIError::unclearListing(line, path);
            reads = true;
        }
    return reads;
}

bool listsLeftBehind(const std::string& program, const AgentSetupRollbackPlan& plan,
                     const AgentSetupCommandExecutor& executor, bool removed) {
    return listsReading(program, plan.serverName, plan.leftBehindTokenFiles, executor, removed);
}

// A registration an earlier connection left behind while the program was away is ours when it
// reads one of the token files recorded for it. It counts as gone only once the program lists no
// server that reads one. True when this call removed it.
bool removeLeftRegistration(const std::string& program, const AgentSetupRollbackPlan& plan,
                            const AgentSetupCommandExecutor& executor) {
    if (!listsLeftBehind(program, plan, executor, false)) return false;
    AgentSetupCLI::removeClaudeCode(program, plan.serverName, executor, std::nullopt, plan.leftBehindTokenFiles);
    listsLeftBehind(program, plan, executor, true);
    return true;
}

}  // namespace

bool AgentSetupFlow::performDisconnect(const AgentSetupRollbackPlan& plan, const AgentSetupCommandExecutor& executor,
                                       bool* removedLeftBehind, std::vector<std::string>* leftListed) {
    // Every file is read and edited before any is written, so that one the editor refuses stops the
    // disconnection with nothing changed.
    std::vector<AgentSetupRevertPlan> reverts;
    for (const auto& receipt : plan.receipts) {
        try {
            reverts.push_back(AgentSetupWriter::planRevert(receipt, plan.home));
        } catch (const AgentSetupConfigError& error) {
            throw AgentSetupWriteError::verificationFailed(receipt.target.expanded(plan.home) + ": " + error.what());
        }
    }
    // The token file goes first: a folder that keeps it stops the disconnection before anything
    // else is touched. It is only moved aside until the end, so a later failure gives it back as it was.
    std::optional<std::filesystem::path> token;
    if (!plan.tokenFilePath.empty()) token = AgentSetupTokenFile::setAside(plan.tokenFilePath);
    std::size_t applied = 0;
    auto undo = [&] {
        while (applied > 0) AgentSetupWriter::undoRevert(reverts[--applied]);
        if (token) AgentSetupTokenFile::giveBack(*token, plan.tokenFilePath);
    };
    bool removedThroughCLI = false;
    try {
        for (; applied < reverts.size(); ++applied) AgentSetupWriter::applyRevert(reverts[applied]);
        // The client's program comes last: its registration cannot be put back once removed. A
        // program that is gone has nothing left to remove.
        const bool askProgram = plan.removeThroughCLI || !plan.leftBehindTokenFiles.empty();
        if (askProgram && plan.entry.strategy.isCLIThenFile())
            if (const auto program = AgentSetupCLI::resolveExecutable(AgentSetupCLI::claudeExecutableName,
                                                                      plan.cliSearchPath, plan.home)) {
                if (plan.removeThroughCLI) {
                    // Gone only once the listing shows no server that reads the connection's token file
                    // (the program's answer alone may speak of another server of that name).
                    const std::string read = plan.registeredTokenFile.empty() ? plan.tokenFilePath
                                                                              : plan.registeredTokenFile;
                    // The program keeps one server of that name for the home: another application-
                    // support folder's connection may have replaced ours since. Where every server of
                    // that name listed reads another token file, none is ours, and each stays.
                    std::optional<std::vector<std::string>> listed;
                    try {
                        if (!read.empty()) listed = AgentSetupCLI::listedServer(*program, plan.serverName, executor);
                    } catch (const AgentSetupCLIError&) {
                        // Not told otherwise, the record stands: the listing is asked for again below.
                    }
                    const bool mayBeOurs = !listed || listed->empty() ||
                                           std::any_of(listed->begin(), listed->end(), [&](const std::string& line) {
                                               return AgentSetupCLI::lineReads(line, read) !=
                                                      AgentSetupCLI::Reading::other;
                                           });
                    if (!mayBeOurs) {
                        if (leftListed) leftListed->insert(leftListed->end(), listed->begin(), listed->end());
                        removedThroughCLI = true;
                    }
                    const bool removed = mayBeOurs && AgentSetupCLI::removeClaudeCode(
                                                          *program, plan.serverName, executor, plan.cliScope,
                                                          read.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{read});
                    try {
                        if (mayBeOurs && !read.empty()) listsReading(*program, plan.serverName, {read}, executor, true);
                    } catch (AgentSetupCLIError& error) {
                        // Its registration went; only whether none of ours is left cannot be told.
                        if (removed && error.tool() != "claude mcp remove") error.markRemovedRegistration();
                        throw;
                    }
                } else if (removeLeftRegistration(*program, plan, executor) && removedLeftBehind) {
                    *removedLeftBehind = true;
                }
                removedThroughCLI = true;
            }
    } catch (...) {
        undo();
        throw;
    }
    if (token) AgentSetupTokenFile::discard(*token);
    return removedThroughCLI;
}

}  // namespace qarn
