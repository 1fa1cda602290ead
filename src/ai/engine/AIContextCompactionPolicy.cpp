/*
 * Shortens a chat history by three means that share one way of splitting it into a fixed prefix
 * and rounds. compactIfNeeded compares the token estimate with two thresholds: from the higher one
 * it tries a summary and falls back to clearing tool results, between the two it goes straight to
 * clearing. manualCompact runs the same summary attempt on request, and reactiveCompact drops the
 * oldest rounds by the overflow it reads from a refusal text. The compacting methods build a new
 * history and leave the passed one alone; an empty optional means that no shorter one was made.
 * The rejection flag and the reactive counters carry over from call to call.
 */
#include "ai/engine/AIContextCompactionPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/Numeric.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using Tally = AITokenEstimator::Tally;

// Both written and recognized: attemptAutoCompact opens a summary with it and isSummaryMessage
// tests for it. With a changed text, summaries already in a history would count as the user's own
// words.
const std::string summaryHeaderOpening = "[上下文摘要（auto compact 已压缩 ";

bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The fraction is cut off: 0.75 of 1001 gives 750. A NaN product becomes the largest number, a
// threshold no ordinary estimate reaches. The bounds lie just inside the 64-bit range (about
// 9.22e18), so the conversion at the end gets a number that fits.
int64_t ratioOfWindow(double ratio, int64_t windowTokens) {
    const double product = std::trunc(ratio * static_cast<double>(windowTokens));
    if (std::isnan(product)) return std::numeric_limits<int64_t>::max();
    if (product >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (product <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return *int64FromWhole(product);
}

// Without withContent the text itself is left out while reasoning and calls still count;
// microCompact uses this to tally replaced contents separately.
void addMessage(Tally& tally, const AIEngineMessage& m, bool withContent = true) {
    if (withContent && m.content) tally.add(*m.content);
    if (m.reasoningContent) tally.add(*m.reasoningContent);
    if (m.toolCalls)
        for (const auto& call : *m.toolCalls) {
            tally.add(call.name);
            tally.add(call.arguments);
        }
}

// Adds the character counts, not token counts, so that tokens() is worked out on the combined
// total.
Tally sum(Tally a, const Tally& b) {
    a.other += b.other;
    a.cjk += b.cjk;
    return a;
}

// microCompact leaves such results whole. The openings must stand at the very start, while
// "base64," counts anywhere in the text.
bool isFailureOrInlineData(const std::string& content) {
    for (std::string_view opening : {"错误：", "失败", "拒绝执行", "工具不存在：", "参数解析失败", "data:"})
        if (beginsWith(content, opening)) return true;
    return content.find("base64,") != std::string::npos;
}

bool isReminderText(const std::string& text) { return text.find("<system-reminder>") != std::string::npos; }

// A message the user wrote: not an engine reminder and not an earlier summary.
bool isRealUserInput(const AIEngineMessage& m) {
    return m.role == "user" && !isReminderText(m.content.value_or("")) &&
           !AIContextCompactionPolicy::isSummaryMessage(m);
}

// With `all` the result holds group 1 of each match, otherwise the groups of the first match.
// Groups that took no part are left out, so a caller that needs two numbers has to check the size.
// A regex error looks the same as no match.
std::optional<std::vector<std::string>> firstNumbers(const std::string& text, const char* pattern, bool all) {
    std::vector<RegexMatch> matches;
    try {
        matches = Regex(pattern).findAll(text);
    } catch (const RegexError&) {
        return std::nullopt;
    }
    if (matches.empty()) return std::nullopt;
    std::vector<std::string> out;
    if (all) {
        for (const auto& match : matches)
            if (auto group = match.group(1)) out.push_back(*group);
    } else {
        for (size_t i = 1; i < matches.front().groups.size(); ++i)
            if (auto group = matches.front().group(i)) out.push_back(*group);
    }
    return out;
}

}  // namespace

// microCompact clears results of these tools alone. The transparent comparison lets it look up a
// string_view without building a string; the empty name it gives an ambiguous identifier is not in
// the set.
const std::set<std::string, std::less<>> AICompactionClearWhitelist::toolNames = {"getProjectSummary", "getChordTrack",
                                                                                  "getTrackNotes", "previewAudition"};

// Both pointers may be null: without a summarizer an auto attempt ends as summarizerMissing, and
// without a meter compactIfNeeded relies on the caller's estimate.
AIContextCompactionPolicy::AIContextCompactionPolicy(AICompactionConfig config,
                                                     std::shared_ptr<AIContextSummarizing> summarizer,
                                                     std::shared_ptr<AIContextTokenMeter> tokenMeter)
    : config_(config), summarizer_(std::move(summarizer)), tokenMeter_(std::move(tokenMeter)) {}

bool AIContextCompactionPolicy::isSummaryMessage(const AIEngineMessage& message) {
    return message.role == "user" && message.content && beginsWith(*message.content, summaryHeaderOpening);
}

// A round starts at a user message and runs up to the next one, which keeps tool results with
// their calls as long as no user message stands between them. The first round joins the prefix, so
// neither summary nor dropping touches the opening request. Example: system, user A, reply, user
// B, reply, user C gives the prefix system, A, reply and the rounds B with its reply and C. A
// summary from an earlier compaction is a user message and forms a round that can be summarized
// again.
AIContextCompactionPolicy::Split AIContextCompactionPolicy::splitPrefixAndRounds(
    const std::vector<AIEngineMessage>& messages) {
    Split split;
    size_t i = 0;
    while (i < messages.size() && messages[i].role == "system") split.prefix.push_back(messages[i++]);
    std::vector<AIEngineMessage> current;
    for (; i < messages.size(); ++i) {
        if (messages[i].role == "user" && !current.empty()) split.rounds.push_back(std::move(current)), current = {};
        current.push_back(messages[i]);
    }
    if (!current.empty()) split.rounds.push_back(std::move(current));
    if (split.rounds.empty()) return split;
    split.prefix.insert(split.prefix.end(), std::make_move_iterator(split.rounds.front().begin()),
                        std::make_move_iterator(split.rounds.front().end()));
    split.rounds.erase(split.rounds.begin());
    return split;
}

// An assistant message with calls opens a group, the tool messages after it join, and any other
// message closes it. With calls at index 1, results at 2 and 3 and plain text at 4, the group is 1
// with 2 and 3. A tool message with no open group belongs to none.
std::vector<AIContextCompactionPolicy::ToolGroup> AIContextCompactionPolicy::toolGroups(
    const std::vector<AIEngineMessage>& messages) {
    std::vector<ToolGroup> groups;
    std::optional<ToolGroup> open;
    auto close = [&] {
        if (open) groups.push_back(std::move(*open));
        open.reset();
    };
    for (size_t i = 0; i < messages.size(); ++i) {
        const AIEngineMessage& m = messages[i];
        if (m.role == "assistant" && m.toolCalls && !m.toolCalls->empty()) {
            close();
            open = ToolGroup{i, {}};
        } else if (m.role == "tool") {
            if (open) open->toolIndices.push_back(i);
        } else {
            close();
        }
    }
    close();
    return groups;
}

// Numbers the writing calls in order of appearance, starting at 1 for the passed messages. The
// calls addNotes, getTrackNotes, undo give "[写台账-1] addNotes" and "[写台账-2] undo": the read takes
// no number.
std::vector<std::string> AIContextCompactionPolicy::undoLedgerTags(const std::vector<AIEngineMessage>& messages) {
    static const std::set<std::string> writers = {"addNotes",    "writeCC", "setSectionArrangement",
                                                  "suggestFill", "undo",    "redo"};
    std::vector<std::string> tags;
    for (const auto& m : messages) {
        if (!m.toolCalls) continue;
        for (const auto& call : *m.toolCalls)
            if (writers.count(call.name))
                tags.push_back("[写台账-" + std::to_string(tags.size() + 1) + "] " + call.name);
    }
    return tags;
}

// Keeps the longest prefix within the budget and appends the marker. A cap of 100 gives a budget
// of 92, so a text of 95 tokens is already cut; a cap under 8 gives a budget of 0, not a negative
// one.
std::string AIContextCompactionPolicy::truncateToTokenCap(const std::string& text, int64_t cap) {
    const int64_t budget = std::max<int64_t>(cap - 8, 0);
    if (AITokenEstimator::estimateTokens(text) <= budget) return text;
    const std::vector<std::string_view> characters = unicode::characters(text);
    // Byte length of the first `count` characters, taken from where the last of them ends inside
    // `text`. Cutting there cannot split a UTF-8 sequence.
    auto prefixBytes = [&](size_t count) {
        return count == 0
                   ? size_t{0}
                   : static_cast<size_t>(characters[count - 1].data() + characters[count - 1].size() - text.data());
    };
    size_t low = 0, high = characters.size();
    while (low < high) {
        // Rounds up, because low = mid must make progress: with low 4 and high 5, rounding down
        // would give 4 again and the loop would not end.
        const size_t mid = (low + high + 1) / 2;
        if (AITokenEstimator::estimateTokens(std::string_view(text).substr(0, prefixBytes(mid))) <= budget) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return text.substr(0, prefixBytes(low)) + "\n[摘要超上限已截断]";
}

// Example with a window of 1000 and ratios of 0.5 and 0.8: an estimate of 850 tries a summary
// first, 600 goes straight to clearing tool results, and 400 changes nothing.
std::optional<std::vector<AIEngineMessage>> AIContextCompactionPolicy::compactIfNeeded(
    const std::vector<AIEngineMessage>& messages, int64_t contextTokenEstimate) {
    const int64_t estimate = tokenMeter_ ? tokenMeter_->estimate(messages) : contextTokenEstimate;
    const int64_t autoThreshold = ratioOfWindow(config_.autoWindowRatio, config_.windowTokens);
    const int64_t microThreshold = ratioOfWindow(config_.microWindowRatio, config_.windowTokens);
    if (estimate >= autoThreshold) {
        using Outcome = AutoCompactAttempt::Outcome;
        std::optional<Outcome> outcome;
        if (!autoSummaryRejected_.load()) {
            AutoCompactAttempt attempt = attemptAutoCompact(messages);
            if (attempt.outcome == Outcome::compacted) return std::move(attempt.messages);
            // Only a summary that fails the checks sets the flag; after a failed model call the
            // next round may ask again.
            if (attempt.outcome == Outcome::validationFailed) autoSummaryRejected_.store(true);
            outcome = attempt.outcome;
        }
        // The failure callback waits for this fallback: it runs only when clearing brought nothing
        // either. When the attempt was skipped, `outcome` is empty and no failure is reported a
        // second time.
        if (auto micro = microCompact(messages)) return micro;
        if ((outcome == Outcome::summarizerFailed || outcome == Outcome::validationFailed) && onAutoSummaryFailed)
            onAutoSummaryFailed();
        return std::nullopt;
    }
    if (estimate >= microThreshold) return microCompact(messages);
    return std::nullopt;
}

// Replaces the rounds before the newest autoKeepRounds by one user message: with five rounds and
// two to keep, the oldest three go to the summarizer. On failure `text` carries the reason, which
// manualCompact shows.
AIContextCompactionPolicy::AutoCompactAttempt AIContextCompactionPolicy::attemptAutoCompact(
    const std::vector<AIEngineMessage>& messages) {
    using Outcome = AutoCompactAttempt::Outcome;
    if (!summarizer_) return {Outcome::summarizerMissing, {}, {}};
    Split split = splitPrefixAndRounds(messages);
    const size_t keepRounds = static_cast<size_t>(std::max<int64_t>(config_.autoKeepRounds, 0));
    if (split.rounds.size() <= keepRounds) return {Outcome::notEnoughRounds, {}, {}};
    const size_t oldCount = split.rounds.size() - keepRounds;
    std::vector<AIEngineMessage> old;
    for (size_t r = 0; r < oldCount; ++r) old.insert(old.end(), split.rounds[r].begin(), split.rounds[r].end());

    // An earlier summary is no request of the user's: quoting it whole would not fit the cap.
    std::vector<std::string> intents;
    for (const auto& m : old)
        if (m.role == "user" && !isReminderText(m.content.value_or("")) && !isSummaryMessage(m))
            intents.push_back(m.content.value_or(""));
    // The newest tags stay, with their numbers: of eleven, 4 to 11 remain. The same list goes to
    // the summarizer and to the validator, so a summary is not measured against tags it was not
    // given.
    std::vector<std::string> undoTags = undoLedgerTags(old);
    if (undoTags.size() > requiredUndoTags)
        undoTags.erase(undoTags.begin(), undoTags.end() - static_cast<std::ptrdiff_t>(requiredUndoTags));

    // Reached only when there are old rounds and a summarizer, so the callback announces a model
    // call that really follows, for manual compaction too.
    if (onAutoSummaryStarted) onAutoSummaryStarted();
    AIContextSummarizerOutcome result = summarizer_->summarize(old, intents, undoTags, config_.summaryMaxTokens);
    if (const auto* failure = std::get_if<AIContextSummarizerModelFailure>(&result))
        return {Outcome::summarizerFailed, {}, failure->text};
    std::string summary = std::get<AIContextSummarizerSuccess>(result).summary;
    const std::string header = summaryHeaderOpening + std::to_string(old.size()) + " 条旧消息）]\n";
    // Cutting comes before the checks, since it can remove a section, a quoted request or a tag
    // from the end. The header's tokens come off the cap because header and summary form one
    // message: a cap of 500 and a header of 20 leave 480.
    if (AITokenEstimator::estimateTokens(summary) > config_.summaryMaxTokens)
        summary = truncateToTokenCap(summary, config_.summaryMaxTokens - AITokenEstimator::estimateTokens(header));
    const AIContextSummaryValidation v = AIContextSummaryValidator::validate(summary, intents, undoTags,
                                                                             config_.summaryMaxTokens);
    if (!v.isValid()) {
        std::vector<std::string> reasons;
        if (!v.sixSegmentsPresent) reasons.push_back("六段标签缺失");
        if (!v.intentsVerbatimCovered) reasons.push_back("用户意图非 verbatim");
        if (!v.undoLedgerCovered) reasons.push_back("undo 台账条目缺失");
        if (!v.withinTokenCap) reasons.push_back("摘要超上限");
        std::string joined;
        for (size_t i = 0; i < reasons.size(); ++i) joined += (i ? "、" : "") + reasons[i];
        return {Outcome::validationFailed, {}, joined};
    }
    // The split holds copies, so its messages can be moved out while the caller's history stays
    // whole. The summary stands where the old rounds were, before the kept ones.
    std::vector<AIEngineMessage> compacted = std::move(split.prefix);
    compacted.push_back(AIEngineMessage::user(header + summary));
    for (size_t r = oldCount; r < split.rounds.size(); ++r)
        compacted.insert(compacted.end(), std::make_move_iterator(split.rounds[r].begin()),
                         std::make_move_iterator(split.rounds[r].end()));
    return {Outcome::compacted, std::move(compacted), {}};
}

// Looks at neither the thresholds nor the rejection flag, and does not fall back to clearing tool
// results: a user's request gets a fresh summary attempt. Too few rounds is a Noop, not a failure.
AIContextCompactionPolicy::ManualCompactOutcome AIContextCompactionPolicy::manualCompact(
    const std::vector<AIEngineMessage>& messages) {
    using Outcome = AutoCompactAttempt::Outcome;
    AutoCompactAttempt attempt = attemptAutoCompact(messages);
    switch (attempt.outcome) {
        case Outcome::compacted: return Compacted{std::move(attempt.messages)};
        case Outcome::summarizerFailed: return Failed{"模型调用失败：" + attempt.text};
        case Outcome::validationFailed: return Failed{"守恒校验失败（" + attempt.text + "——宁可不压不可丢事实）"};
        case Outcome::notEnoughRounds: return Noop{};
        case Outcome::summarizerMissing: break;
    }
    return Failed{"摘要器未装配"};
}

// Swaps old tool results for short placeholders outside the newest microKeepToolGroups groups.
// Messages keep their number, order and call identifiers, so calls and results still pair up.
std::optional<std::vector<AIEngineMessage>> AIContextCompactionPolicy::microCompact(
    const std::vector<AIEngineMessage>& messages) const {
    const std::vector<ToolGroup> groups = toolGroups(messages);
    const size_t keep = static_cast<size_t>(std::max<int64_t>(config_.microKeepToolGroups, 0));
    if (groups.size() <= keep) return std::nullopt;

    // Decided first, so that every text is scanned once: the cleared contents for their
    // placeholders, everything else for the totals.
    std::vector<std::optional<std::string>> placeholders(messages.size());
    Tally removed, added;
    bool any = false;
    for (size_t g = 0; g < groups.size() - keep; ++g) {
        // A group has few calls: a list serves as the map from identifier to name.
        std::vector<std::pair<std::string_view, std::string_view>> names;
        // The views in `names` point into `messages`, which stays unchanged throughout.
        for (const auto& call : *messages[groups[g].assistantIndex].toolCalls) {
            auto same = std::find_if(names.begin(), names.end(), [&](const auto& e) { return e.first == call.id; });
            if (same == names.end()) {
                names.emplace_back(call.id, call.name);
            } else if (same->second != call.name) {
                same->second = {};  // an ambiguous identifier clears nothing
            }
        }
        if (names.empty()) continue;
        for (size_t index : groups[g].toolIndices) {
            const AIEngineMessage& m = messages[index];
            if (!m.content || !m.toolCallID) continue;
            auto named = std::find_if(names.begin(), names.end(),
                                      [&](const auto& e) { return e.first == *m.toolCallID; });
            if (named == names.end() || !AICompactionClearWhitelist::toolNames.count(named->second)) continue;
            if (isFailureOrInlineData(*m.content)) continue;
            Tally old;
            old.add(*m.content);
            std::string placeholder = "[microcompact 已清理旧工具结果：" + std::string(named->second) + "，原约 " +
                                      std::to_string(old.tokens()) + " tok]";
            removed = sum(removed, old);
            added.add(placeholder);
            placeholders[index] = std::move(placeholder);
            any = true;
        }
    }
    if (!any) return std::nullopt;
    Tally rest;
    for (size_t i = 0; i < messages.size(); ++i) addMessage(rest, messages[i], !placeholders[i]);
    // Compares the whole history with the old contents and with the placeholders. Going from 10000
    // to 7500 tokens saves 2500, which a minimum of 3000 turns down; placeholders longer than the
    // results they replace make the saving negative.
    const int64_t saving = sum(rest, removed).tokens() - sum(rest, added).tokens();
    if (saving < config_.microMinSavingsTokens) return std::nullopt;

    std::vector<AIEngineMessage> copy;
    copy.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!placeholders[i]) {
            copy.push_back(messages[i]);
            continue;
        }
        const AIEngineMessage& m = messages[i];
        // Built field by field so that the long old content is not copied first. A field added to
        // AIEngineMessage has to be carried over here as well, or cleared results lose it.
        AIEngineMessage cleared;
        cleared.role = m.role;
        cleared.content = std::move(*placeholders[i]);
        cleared.toolCallID = m.toolCallID;
        cleared.toolCalls = m.toolCalls;
        cleared.reasoningContent = m.reasoningContent;
        cleared.images = m.images;
        cleared.files = m.files;
        copy.push_back(std::move(cleared));
    }
    return copy;
}

int64_t AIContextCompactionPolicy::reactiveFailureStreak() const {
    std::lock_guard lock(mutex_);
    return reactiveFailureStreak_;
}

int64_t AIContextCompactionPolicy::reactiveAttempts() const {
    std::lock_guard lock(mutex_);
    return reactiveAttempts_;
}

// Counts failures in a row. With a fuse of 3 the third one blocks further reactive compaction for
// this object, since the reset sits behind this very test; a fuse of 0 blocks from the start.
bool AIContextCompactionPolicy::isReactiveFused() const {
    std::lock_guard lock(mutex_);
    return reactiveFailureStreak_ >= config_.reactiveFailureFuse;
}

// Drops enough of the oldest rounds to cover the reported overflow, then shrinks further until
// prefix and kept rounds fit the auto threshold. Giving up after the fuse test adds to the failure
// streak.
std::optional<std::vector<AIEngineMessage>> AIContextCompactionPolicy::reactiveCompact(
    const std::vector<AIEngineMessage>& messages, const std::string& failureText) {
    if (isReactiveFused()) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        ++reactiveAttempts_;
    }
    // Takes the mutex itself, as isReactiveFused does, so neither may be called with the lock
    // held: std::mutex is not recursive.
    auto fail = [&]() -> std::optional<std::vector<AIEngineMessage>> {
        std::lock_guard lock(mutex_);
        ++reactiveFailureStreak_;
        return std::nullopt;
    };
    const std::optional<int64_t> gap = parseTokenGap(failureText);
    if (!gap) return fail();
    Split split = splitPrefixAndRounds(messages);
    const size_t rounds = split.rounds.size();
    if (rounds == 0) return fail();

    std::vector<Tally> sizes(rounds);
    for (size_t r = 0; r < rounds; ++r)
        for (const auto& m : split.rounds[r]) addMessage(sizes[r], m);
    // With a gap of 500 and rounds of 300, 250, 400 and 200 tokens, two rounds go (550) and two
    // stay.
    size_t drop = 0;
    int64_t dropped = 0;
    while (drop < rounds && dropped < *gap) dropped += sizes[drop++].tokens();
    size_t keep = rounds - drop;

    // The round holding the user's newest words stays: without it the resend would answer an
    // older request, and the shortened history would replace the chat's for good.
    size_t minKeep = 0;
    // Searches from the newest round back. If the user's last own message is in round 2 of 0 to 3,
    // minKeep is 2. If no round holds one, minKeep stays 0 and the prefix alone may remain.
    for (size_t r = rounds; r-- > 0;) {
        if (std::any_of(split.rounds[r].begin(), split.rounds[r].end(), isRealUserInput)) {
            minKeep = rounds - r;
            break;
        }
    }
    keep = std::max(keep, minKeep);

    const int64_t target = ratioOfWindow(config_.autoWindowRatio, config_.windowTokens);
    Tally prefixTally;
    for (const auto& m : split.prefix) addMessage(prefixTally, m);
    std::vector<Tally> newest(rounds + 1);  // newest[k]: the newest k rounds
    for (size_t k = 1; k <= rounds; ++k) newest[k] = sum(newest[k - 1], sizes[rounds - k]);
    auto fits = [&](size_t k) { return sum(prefixTally, newest[k]).tokens() <= target; };
    // Shrinks in steps, for example 10, 8, 6, 4, 3, 2, 1, 0. Truncation lowers any positive count
    // by at least one, so the loop ends, at minKeep at the latest.
    while (keep > minKeep && !fits(keep))
        keep = std::max(minKeep, static_cast<size_t>(std::trunc(static_cast<double>(keep) * 0.8)));
    // keep equals rounds when the user's newest words are in the oldest round, which leaves
    // nothing to drop. The second test catches a required remainder that is itself too large.
    if (keep >= rounds || !fits(keep)) return fail();
    {
        std::lock_guard lock(mutex_);
        reactiveFailureStreak_ = 0;
    }
    std::vector<AIEngineMessage> out = std::move(split.prefix);
    for (size_t r = rounds - keep; r < rounds; ++r)
        out.insert(out.end(), std::make_move_iterator(split.rounds[r].begin()),
                   std::make_move_iterator(split.rounds[r].end()));
    return out;
}

// Tries the most specific wording first and returns a positive gap or none. "maximum context
// length is 128000 tokens, you requested 130500" gives 2500, and "210000 tokens > 200000" gives
// 10000. The patterns are in small letters because they run on the lowercased text.
std::optional<int64_t> AIContextCompactionPolicy::parseTokenGap(const std::string& text) {
    const std::string lower = unicode::lowercased(text);
    auto pair = [&](const char* pattern) -> std::optional<std::pair<int64_t, int64_t>> {
        auto numbers = firstNumbers(lower, pattern, false);
        if (!numbers || numbers->size() != 2) return std::nullopt;
        auto a = parseSignedDecimal((*numbers)[0]);
        auto b = parseSignedDecimal((*numbers)[1]);
        if (!a || !b) return std::nullopt;
        return std::make_pair(*a, *b);
    };
    // Differences of two non-negative 64-bit numbers always fit.
    if (auto a = pair(R"(maximum context length is (\d+)[\s\S]*?requested (\d+))"); a && a->second > a->first)
        return a->second - a->first;
    if (auto b = pair(R"((\d+)\s*tokens?\s*>\s*(\d+))"); b && b->second < b->first) return b->first - b->second;
    // Last resort for other wordings: the two largest numbers followed by "token" or "tokens"
    // count as size and limit. "limit 8000 tokens, got 9500 tokens" gives 1500; two equal numbers
    // give no gap.
    auto all = firstNumbers(lower, R"((\d+)\s*tokens?\b)", true);
    if (!all || all->size() < 2) return std::nullopt;
    std::vector<int64_t> numbers;
    for (const auto& t : *all)
        if (auto n = parseSignedDecimal(t)) numbers.push_back(*n);
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    if (numbers.size() >= 2 && numbers[0] > numbers[1]) return numbers[0] - numbers[1];
    return std::nullopt;
}

}  // namespace qarn
