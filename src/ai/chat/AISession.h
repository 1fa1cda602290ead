#pragma once
// One chat thread of the assistant: the cards the panel shows, the provider history sent to the
// model, the session memory, the model and reasoning choices and the owner's hooks. A main-thread
// object owned through shared_ptr; callbacks that arrive later hold it weakly.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat/AIChatHistoryStore.h"
#include "ai/chat/AICommandApplication.h"
#include "ai/chat/AIContextBudget.h"
#include "ai/chat/AISessionServices.h"
#include "ai/chat/AIStreamedArguments.h"
#include "ai/engine/AIEngineModelCapability.h"
#include "ai/engine/AIEngineTarget.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/engine/AITurnEventLedger.h"
#include "ai/engine/TurnResult.h"
#include "ai/tools/AIChangeItem.h"
#include "ai/tools/AIClarificationRequest.h"
#include "ai/tools/AICommand.h"
#include "ai/tools/IncrementalJSONArrayParser.h"
#include "ai/transport/AIEngineStreamBackend.h"
#include "ai/transport/AIServiceMessage.h"
#include "ai/transport/AISupplyAssembly.h"
#include "edit/CCEditor.h"
#include "edit/NoteInput.h"
#include "foundation/LockedBox.h"
#include "model/document/Chord.h"
#include "model/document/MIDICCEvent.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/settings/AIApprovalPolicy.h"
#include "platform/Date.h"
#include "platform/Observable.h"
#include "platform/Subject.h"
#include "platform/Subscription.h"
#include "platform/Task.h"
#include "platform/UUID.h"

namespace qarn {

class AIEngineSession;
class AIContextSummarizing;
struct AISessionProjectState;
class EQCurveFitting;
class LiveMixControls;
struct PresetCategory;
class Arranger;
struct Arrangement;
struct AppSettings;
struct BlockAnnotation;
struct TurnToolHandlerContext;
class ArrangerPlayer;
class PresetLibraryLookup;
class SettingsStore;
class VocalSynthViewModel;
struct AIUsageRecord;
struct AIVendorCatalog;
struct AISkill;
struct MemoryPayload;
struct MixdownRequest;

enum class MessageMode { automatic, normal };
const char* rawValue(MessageMode mode);  // "auto", "normal"
std::optional<MessageMode> messageModeFromRaw(std::string_view raw);

class AISession : public std::enable_shared_from_this<AISession> {
public:
    struct Card {
        UUID id = UUID::random();
        Date createdAt = Date::now();
        bool isUser = false;
        std::string text;
        std::optional<std::string> changeSummary;
        MessageMode mode = MessageMode::automatic;
        std::string msgID;
        std::vector<std::string> turnAnchors;
        bool isGoalComplete = false;
        bool isPlanApproved = false;
        std::optional<int64_t> tokensUsed;
        std::optional<std::string> reasoning;
        bool isProgress = false;
        bool isGoalSet = false;
        bool isSystemNotice = false;
        std::optional<std::vector<AIChangeItem>> changeItems;
        bool operator==(const Card&) const = default;
    };

    struct AITurnProgress {
        enum class Phase { thinking, streaming, tool };
        Phase phase = Phase::thinking;
        int64_t step = 0;
        Date turnStartedAt;
        Date lastDataAt;
        std::optional<std::string> toolName;
        bool operator==(const AITurnProgress&) const = default;
    };

    struct TurnFailureNotice {
        uint64_t id = 0;
        std::optional<std::string> code;
        std::string panelText;
        bool fromTopBar = false;
        bool operator==(const TurnFailureNotice&) const = default;
    };

    struct AppliedSkill {
        std::string id;
        std::string name;
        bool operator==(const AppliedSkill&) const = default;
    };

    struct RawStreamDelta {
        enum class Kind { content, reasoning };
        Kind kind = Kind::content;
        std::string text;
        bool operator==(const RawStreamDelta&) const = default;
    };

    enum class TurnLifecyclePhase { started, ended };

    // The answer and reasoning text of the current round.
    struct StreamingFeed {
        Observable<std::string> text;
        Observable<std::string> reasoning;
    };

    // The open undo unit of an assistant turn.
    struct AITurnState {
        int64_t preDepth = 0;
        std::vector<AICommand> appliedCommands;
    };

    // What a turn that paused for the user needs to resume.
    struct ClarificationResumeContext {
        bool isAuto = true;
        std::string message;
        std::string msgID;
        std::optional<AITurnState> turnState;
        std::optional<std::set<std::string>> toolWhitelist;
        std::function<void()> onFinished;
    };

    // Tool arguments streamed into the project during the current turn.
    struct StreamingState {
        std::optional<std::string> streamingTargetTrackID;
        std::vector<std::string> streamingTargetQueue;
        std::optional<AITurnState> activeAITurn;
        // Call identifier to the provisional track made while that call streamed.
        std::map<std::string, std::string> provisionalTrackIDs;
        bool streamingWroteNotes = false;

        // Removes the first queued id equal to `trackID`; false when none is queued.
        bool consumeDeclaredTarget(std::string_view trackID);

        // What is known so far of a track call that is still streaming.
        struct PendingTrackCall {
            std::optional<std::string> name;
            std::optional<uint8_t> program;  // 0...127
            std::optional<bool> isDrum;
            bool isVocal = false;
        };

        // Beside `activeAITurn`: the undo push count right after the turn's anchor and the undo
        // steps the model took since, so its undo never reaches past the anchor, even once the
        // stack is full and positions shift.
        std::optional<uint64_t> turnPushMark;
        int64_t turnUndosTaken = 0;
        // Each streamed beginNoteStream call and the track it declared.
        std::map<std::string, std::string> streamedDeclareCallIDs;
        std::set<std::string> streamedNoteCallIDs;
        std::map<std::string, std::string> streamedTrackIDs;
        // The track text a note or controller call named when its first write resolved it: the
        // same text in its final arguments means the same track, also when the tracks were
        // renumbered since.
        std::map<std::string, std::string> boundTrackReferences;
        // The name of the track a note or controller call first wrote to, for its change line should
        // the track be deleted before the call runs.
        std::map<std::string, std::string> boundTrackNames;
        std::map<std::string, std::vector<Json>> pendingResolvedElements;
        std::map<std::string, std::set<std::string>> streamedNoteFingerprints;
        // Note ids on the call's track before its first write: a note not among them was written
        // by the stream, so a correction never takes the user's identical notes.
        std::map<std::string, std::set<std::string>> preexistingNoteIDs;
        // The snapshots history had taken once the call's first notes landed: those taken since
        // hold them, so what running the call adds to them (the block merge and annotation) is
        // made there too and joins the step that holds the notes.
        std::map<std::string, uint64_t> noteSnapshotMarks;
        std::set<std::string> pendingClearTracks;
        // By track: the document when a clear of the track became known. Carried out later, the
        // clear takes what the track held then and leaves what another author wrote since.
        std::map<std::string, std::shared_ptr<const Arrangement>> clearDocumentsAtDeclaration;
        // clearNotes calls whose clear was carried out by a streamed note write.
        std::set<std::string> consumedClearCallIDs;
        std::map<std::string, std::set<std::string>> clearCallTracks;
        std::set<std::string> streamedCCCallIDs;
        std::map<std::string, uint8_t> streamedCCControllers;
        // Only once the call's text has said it: a complete "mode" value, or the whole call.
        std::map<std::string, CCEditor::WriteMode> streamedCCModes;
        // Replace calls whose clear of what was there before them has run.
        std::set<std::string> ccReplaceCleared;
        // The document as the call's first report found it: what was there before the call, also
        // when its track or controller comes after its points.
        std::map<std::string, std::shared_ptr<const Arrangement>> ccDocumentsAtStart;
        std::map<std::string, std::string> streamedCCTrackIDs;
        // The values the call's stream wrote, by tick, in the order written: its final run writes
        // only the others, so a point the other author changed or removed meanwhile is not
        // written again, and a take-back changes a tick only where it still holds the last.
        std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> streamedCCPoints;
        // A controller point of a call's text, with the document as the report it came in found
        // it: written later (its controller or track came after it, or a later occurrence of one
        // changed), it leaves a tick someone else wrote since it came as they left it, as it
        // would had it been written when it came.
        struct StreamedCCElement {
            std::shared_ptr<const Json> element;
            std::shared_ptr<const Arrangement> arrivedIn;
            // Once written: the track and controller it went to, and what its tick held before.
            std::string trackID = {};
            uint8_t controller = 0;
            std::vector<std::pair<UUID, uint8_t>> before = {};
        };
        std::map<std::string, std::vector<StreamedCCElement>> pendingCCElements;
        // The events (identifier and value) each song tick the call's stream wrote or cleared held:
        // a tick that holds others since was written by someone else, even with the same value.
        std::map<std::string, std::map<uint32_t, std::vector<std::pair<UUID, uint8_t>>>> streamedCCLeft;
        // The elements the call's stream wrote, to write again when a later occurrence of its
        // controller, track or mode says another.
        std::map<std::string, std::vector<StreamedCCElement>> streamedCCElements;
        // The controller's events of the receiving track before the call began, by block id: what
        // its replace clears, and what a take-back gives back when its final arguments disagree
        // with what was streamed.
        std::map<std::string, std::map<std::string, std::vector<MIDICCEvent>>> ccEventsBefore;
        std::set<std::string> streamedChordCallIDs;
        std::map<std::string, std::vector<Json>> streamedChordElements;
        // What the call's stream left at each chord position it wrote, an empty list where it
        // removed the slots: its later writes and its final run change a position only while it
        // still holds that, so a slot the other author set or removed meanwhile keeps that author's.
        std::map<std::string, std::map<double, std::vector<ChordSlot>>> streamedChordSlots;
        // What each entry of the call was laid out under when its stream first wrote it: a chord
        // written stays at the ticks it went to when the other author changes the metre, so the
        // positions above and the final run agree.
        struct ChordFrame {
            double tempo = 0;
            std::vector<TimeSignatureSlot> metre;
        };
        std::map<std::string, std::vector<ChordFrame>> streamedChordFrames;
        // The chord track as each call's stream last left it, and the positions another author
        // wrote since its first write (set, changed or cleared): its unwritten chords never land
        // there.
        std::map<std::string, std::map<double, std::vector<ChordSlot>>> streamedChordsLeft;
        std::map<std::string, std::set<double>> chordPositionsOthersWrote;
        // The chord track as each call's first write found it, by position, and the document then.
        std::map<std::string, std::map<double, std::vector<ChordSlot>>> streamedChordsAtStart;
        std::map<std::string, std::shared_ptr<const Arrangement>> streamedChordDocuments;
        // Where the entries of each call's last write went, for its answer: the chords the project
        // holds as the call's, and those left out, by why.
        struct ChordWriteCount {
            int64_t written = 0;
            int64_t dropped = 0;       // no slot can be built
            int64_t heldByOthers = 0;  // the other author set, changed or cleared the place since
            int64_t onStreamsOwn = 0;  // starts where a chord the stream wrote in another metre starts
        };
        std::map<std::string, ChordWriteCount> streamedChordCounts;
        std::optional<std::string> lastStreamedChordCallID;
        IncrementalJSONArrayParser planStepParser;
        std::map<std::string, PendingTrackCall> pendingTrackCalls;
        std::vector<std::string> pendingTrackCallOrder;
        // Each streaming call's arguments, read as their text grows: its members once complete, and
        // the elements of its notes, events or chords as each completes.
        std::map<std::string, AIStreamedArguments> streamedArguments;

        // The document as the current report finds it, copied once until the next store.
        std::shared_ptr<const Arrangement> documentNow(const Arranger& arranger);
        // The call's arguments with what its report added read.
        AIStreamedArguments& arguments(const AIService::AIToolCall& call);
        // Forgets everything kept per call and per turn; `streamingWroteNotes` (the turn's
        // "something was streamed into the project" flag) goes back to false.
        void endTurn();
        // Forgets what is kept per call: at the end of a model request every streamed call has
        // been executed or will never be.
        void endCalls();

        // The calls executed since the current model request began, and their ids: a streamed
        // call not among them when the next request starts never ran.
        bool callsExecuted = false;
        std::set<std::string> executedCallIDs;
        // The undo push count and the turn's note targets as the current model request found them.
        struct RequestBase {
            uint64_t undoPushes = 0;
            std::vector<std::string> targetQueue;
            std::optional<std::string> targetTrackID;
            bool wroteNotes = false;
        };
        std::optional<RequestBase> requestBase;
        // What the current model request's calls changed while they streamed, oldest first: one
        // entry per call for each stretch of its writes that no other store interrupted, so that a
        // call that never runs can be taken back out of history whoever edited in between.
        struct StreamedChange {
            std::string callID;
            std::shared_ptr<const Arrangement> before, after;
            // The snapshots history had taken when the stretch began: none of them holds it.
            uint64_t snapshotsBefore = 0;
            // The undo pushes its own reports made: each holds the document from before it.
            std::set<uint64_t> pushed;
            // The undo push count when it began and when it ended.
            uint64_t pushesAtOpen = 0;
            uint64_t pushesAtClose = 0;
        };
        std::vector<StreamedChange> streamedChanges;
        // The turn's last edit call: what its stream wrote, stretch by stretch, and the undo push
        // count once it ran. The reply's undo takes back all of it, also a stretch that lies under
        // another author's step.
        struct LastCall {
            std::vector<StreamedChange> stretches;
            uint64_t pushesAfter = 0;
        };
        std::optional<LastCall> lastCall;
        // The stretch still growing: its call, the document before it and the store count then.
        // Its end is read only once someone else is about to store (or the next request takes it
        // back), so a long stream costs no copy of the project per write.
        struct OpenStretch {
            std::string callID;
            std::shared_ptr<const Arrangement> before;
            uint64_t openedAt = 0;
            uint64_t snapshotsBefore = 0;
            // The undo pushes its reports made, recorded up to push count `pushMark`.
            std::set<uint64_t> pushed;
            uint64_t pushMark = 0;
            uint64_t pushesAtOpen = 0;
        };
        std::optional<OpenStretch> openStretch;
        bool inStreamedReport = false;
        // The undo pushes those writes made (push counts).
        std::set<uint64_t> streamedPushSerials;
        // The calls of this turn whose streamed writes have a step of their own.
        std::set<std::string> callsWithOwnStep;
        // The document as a streamed report last found it, and the store count then: shared by the
        // reports that follow until someone stores.
        std::shared_ptr<const Arrangement> documentSeen;
        uint64_t documentSeenStores = 0;
    };

    // A tool call held back until the user allows or denies it.
    struct PendingToolCall {
        std::string id;
        AICommand call;  // the tool's name as the action, its arguments as the parameters
    };

    struct GoalTask {
        enum class Status { pending, inProgress, done };
        UUID id = UUID::random();
        std::string title;
        Status status = Status::pending;
        bool operator==(const GoalTask&) const = default;
    };

    // The running or last goal; `complete` once the model declared it done.
    struct GoalState {
        enum class Status { running, complete, stopped, failed };
        UUID id = UUID::random();
        std::string text;
        Status status = Status::running;
        int64_t turn = 0;
        std::optional<Date> startedAt;
        std::optional<Date> finishedAt;
        std::vector<std::string> summaries;
        std::vector<GoalTask> tasks;
        bool operator==(const GoalState&) const = default;
    };

    struct GoalSelfAssessState {
        // An audio-surface edit was applied since the last assessment.
        bool audioEditPending = false;
        int64_t autoInjectionCount = 0;
        int64_t consecutiveNoChange = 0;
        bool operator==(const GoalSelfAssessState&) const = default;
    };

    // A question of the model waiting for the user's answer.
    struct Clarification {
        UUID id = UUID::random();
        AIClarificationRequest request;
        std::string msgID;
        bool operator==(const Clarification&) const = default;
    };

    // A risky action waiting for the user to allow or deny it.
    struct HighRiskConfirmation {
        UUID id = UUID::random();
        std::string action;
        std::string summary;
        std::string msgID;
        bool operator==(const HighRiskConfirmation&) const = default;
    };

    struct PlanStep {
        UUID id = UUID::random();
        std::string title;
        std::string detail;
        std::string scope;
        bool operator==(const PlanStep&) const = default;
    };

    struct PlanDocument {
        UUID id = UUID::random();
        std::string title;
        std::string summary;
        std::vector<PlanStep> steps;
        bool operator==(const PlanDocument&) const = default;

        // From submitPlan arguments ("title", "summary", "steps" of objects with "title", "detail",
        // "scope"), texts as given. Nothing without a non-empty title or a step with one; steps
        // that are not all objects count as none.
        static std::optional<PlanDocument> parse(const Json& arguments);
        // "📋 计划：" + title, the summary when there is one, then one numbered line per step.
        std::string displayText() const;
    };

    // A submitted plan waiting for approval.
    struct PlanApproval {
        UUID id = UUID::random();
        PlanDocument document;
        std::string msgID;
        bool operator==(const PlanApproval&) const = default;
    };

    // The plan shown while the plan tool's arguments still stream.
    struct PlanDraft {
        std::string title;
        std::string summary;
        std::vector<PlanStep> steps;
        bool operator==(const PlanDraft&) const = default;
        bool isEmpty() const { return title.empty() && summary.empty() && steps.empty(); }
    };

    // What a turn paused by its plan needs to resume.
    struct PlanResumeContext {
        std::string message;
        std::string msgID;
        std::optional<AITurnState> turnState;
        std::optional<std::set<std::string>> toolWhitelist;
        std::function<void()> onFinished;
    };

    // A message typed while a turn runs.
    struct SteerQueueItem {
        UUID id = UUID::random();
        std::string text;
        std::string kind;
        bool operator==(const SteerQueueItem&) const = default;
    };

    // The counters of the end-of-turn guards, shared within one turn.
    struct RoundGuardState {
        bool truncatedRetried = false;
        int64_t emptyCount = 0;
        int64_t lengthEmptyRetries = 0;
        bool didPause = false;
        // Reruns for edits written as text; bounded so a model that keeps writing them stops.
        int64_t textEditRetries = 0;
    };

    // One request as an injected stream provider receives it.
    struct StreamRequest {
        std::string endpoint;
        std::string apiKey;
        std::string model;
        std::vector<AIService::Message> messages;
        int64_t maxTokens = 0;
        std::string reasoning;
        std::optional<std::string> reasoningEffortOverride;
        AIEngineModelCapability capability;
        std::optional<std::vector<Json>> tools;
        std::function<void(int64_t, int64_t)> onUsage;
        std::function<void(int64_t, int64_t)> onCacheUsage;
        std::function<void(const AIService::AIToolCall&)> onToolCallProgress;
    };
    using StreamProvider = std::function<Channel<AIService::StreamChunk>(const StreamRequest&)>;

    static constexpr size_t memoryLimit = 12;
    static constexpr const char* welcomeKey = "ai.welcome";
    static constexpr const char* relayDefaultModel = "qarn-auto";
    static constexpr const char* relayDisplayNote = "由 Qarn 自动选择";
    static constexpr const char* untitled = "新对话";
    static constexpr size_t titleLength = 20;
    static constexpr size_t usageRecordLimit = 200;
    // Posted with the failure text as the user info "message".
    static constexpr const char* audioGenerationFailedNotification = "audioGenerationFailed";

    // `catalog` defaults to the shared vendor catalogue; `account` to the settings store's account session.
    static std::shared_ptr<AISession> make(Arranger& arranger, std::shared_ptr<ArrangerPlayer> player,
                                           SettingsStore& settingsStore,
                                           std::shared_ptr<const AIAccountLink> account = nullptr,
                                           const AIVendorCatalog* catalog = nullptr);
    ~AISession();
    AISession(const AISession&) = delete;
    AISession& operator=(const AISession&) = delete;

    // --- Identity and collaborators
    const UUID id = UUID::random();
    Arranger& arranger;
    std::shared_ptr<ArrangerPlayer> player;
    SettingsStore& settingsStore;
    // Called for each use; the default makes the workstation's library.
    std::function<std::shared_ptr<const PresetLibraryLookup>()> presetLibraryFactory;
    // Keeps its last analysis between turns.
    std::shared_ptr<AIMixAnalysisTool> mixAnalysisTool = std::make_shared<AIMixAnalysisTool>();
    Observable<std::shared_ptr<VocalSynthViewModel>> vocalSynth;
    std::optional<std::filesystem::path> projectRoot;
    std::function<std::optional<std::filesystem::path>()> liveProjectRootProvider;
    std::optional<std::string> threadID;
    // The project as it was when the session was created or left (AISessionStore.h).
    std::shared_ptr<const AISessionProjectState> sessionState;
    std::optional<std::string> customTitle;

    // --- Published state. Each change is announced through `willChange` before it takes effect.
    Subject<> willChange;
    Observable<std::vector<Card>> messages;
    Observable<bool> isThinking{false};
    Observable<bool> longTaskPaused{false};
    // The paused long task only created tracks; its resume asks for their content.
    Observable<bool> longTaskPausedNeedsFillIn{false};
    Observable<std::optional<std::string>> toolStatus;
    Observable<std::optional<Clarification>> clarification;
    Observable<std::optional<HighRiskConfirmation>> highRiskConfirmation;
    Observable<std::optional<PlanApproval>> planApproval;
    Observable<bool> planModeActive{false};
    Observable<std::optional<PlanDraft>> streamingPlanDraft;
    Observable<std::optional<std::string>> pendingAttachment;
    Observable<std::optional<std::string>> errorMessage;
    Observable<std::optional<TurnFailureNotice>> lastTurnFailureNotice;
    Observable<std::string> currentModel;
    Observable<std::optional<std::string>> actualModelName;
    Observable<std::string> reasoning;
    Observable<std::string> reasoningEffort;
    Observable<MessageMode> mode{MessageMode::automatic};
    Observable<AIApprovalPolicy> approvalPolicy{AIApprovalPolicy::fullAutonomy};
    Observable<std::optional<GoalState>> goal;
    Observable<std::optional<PlanDocument>> planDocument;
    Observable<std::optional<std::string>> forcedSkillID;
    Observable<std::optional<AppliedSkill>> appliedSkill;
    Observable<int64_t> contextTokensUsed{0};
    Observable<std::vector<SteerQueueItem>> steerQueue;
    StreamingFeed streamingFeed;

    // --- Turn bookkeeping
    std::optional<TaskHandle> streamTask;
    int64_t streamTaskGeneration = 0;
    bool turnCancelled = false;
    std::shared_ptr<LockedBox<bool>> turnDispatchStarted = std::make_shared<LockedBox<bool>>(false);
    // Runs the dispatch watchdog's first check after the given seconds, off the main thread. Empty:
    // the shared worker pool. Tests put the check where a stalled main loop would leave it.
    std::function<void(double seconds, std::function<void()> check)> dispatchWatchdogScheduler;
    std::optional<AITurnProgress> turnProgress;
    // Set while a turn's engine session runs.
    std::weak_ptr<AIEngineSession> activeEngineSession;
    bool compactSummaryInFlight = false;
    std::optional<std::string> pendingUserTurnId;
    bool pendingSameTurnExecution = false;
    bool pendingTopBarInitiation = false;
    uint64_t turnFailureSeq = 0;
    bool routeConfigRetryStarted = false;
    int64_t turnPromptTokens = 0;
    int64_t turnCompletionTokens = 0;
    int64_t cacheHitTokens = 0;
    int64_t cacheMissTokens = 0;
    std::map<int64_t, std::string> lastFinalizeTags;
    std::map<std::string, int64_t> aiUndoDepths;
    // Beside each depth: the arranger's undo push count after the turn's fold. A card undoes its
    // turn only while both still match, so a user's undo and new edit (same depth) is not undone.
    std::map<std::string, uint64_t> aiUndoPushCounts;
    StreamingState streaming;
    std::optional<std::set<std::string>> activeToolWhitelist;
    AIContextBudget::SchemaTokenCache cachedSchemaTokens;
    std::optional<std::string> modeSystemRules;
    const UUID qarnTaskID = UUID::random();

    // --- Paused turns
    std::optional<ClarificationResumeContext> clarificationResume;
    std::optional<ClarificationResumeContext> highRiskResume;
    std::optional<PendingToolCall> pendingHighRiskCall;
    // Calls that wait for the user's confirmation before they run. No tool of the catalogue is one;
    // empty holds nothing.
    std::function<bool(const AICommand& call)> holdsForConfirmation;
    std::optional<PlanResumeContext> planResume;
    GoalSelfAssessState goalSelfAssess;
    // Renders and analyses the mix for the goal's self-assessment and answers on the main thread
    // (no report when that failed); without it the session renders through the arranger.
    std::function<void(std::function<void(std::shared_ptr<const MixAnalysisReport>)>)> goalSelfAssessRenderer;
    // The turn an approved plan or a goal round runs outside `streamTask`, kept so a stop reaches it.
    std::optional<TaskHandle> detachedTurnTask;
    // Rounds a goal may run.
    int64_t goalRoundLimit = 30;
    // The message id of the running goal round, and of the last turn that ended in a failure with
    // its panel text: a round whose id is the failed one failed.
    std::string goalRoundMsgID;
    std::optional<std::pair<std::string, std::string>> lastFailedTurn;
    // The submitPlan call whose arguments the live draft follows.
    std::optional<std::string> planDraftCallID;

    // --- History and memory
    std::vector<AIService::Message> chatHistory;
    // Bumped on every write to `chatHistory`; a result computed on an older history is discarded.
    uint64_t chatHistoryRevision = 0;
    std::vector<AIService::Message> memoryAnchors;
    std::map<std::string, Date> anchorCreatedAt;
    std::optional<std::string> conversationSummary;
    std::set<std::string> prunedTurnIds;
    std::string eventTraceId = UUID::random().string();
    std::shared_ptr<AITurnEventLedger> eventLedger;

    // --- Hooks for the owner; each does nothing when absent.
    std::function<void()> onRoundBegin;
    std::function<void()> onSync;
    std::function<void(const MemoryPayload&)> memorySink;
    // Handed the history by value: the session's export moves into it, which the sink can keep.
    std::function<void(AIChatHistoryStore::HistoryPayload)> historySink;
    std::function<void()> conversationClearSink;
    std::function<void(AISession&)> stateSink;
    std::function<void(const RawStreamDelta&)> rawStreamObserver;
    std::function<bool(const std::string&)> steerDrainInterceptor;
    std::function<void(const std::shared_ptr<AIEngineSession>&)> engineSessionProbe;
    AIEngineStreamBackend::Provider engineStreamProvider;
    StreamProvider streamProvider;

    // One for all sessions.
    static inline std::function<void(TurnLifecyclePhase)> turnLifecycleObserver;

    // The subscription to failed audio generations; ends with the session.
    Subscription generationFailureCancellable;

    // --- Feed and small accessors
    void streamFeedSet(Observable<std::string>& property, std::string value);
    std::string streamingText() const { return streamingFeed.text.get(); }
    std::string streamingReasoning() const { return streamingFeed.reasoning.get(); }
    bool isProducing() const;
    // The newest 200 usage records of the running engine session; none without one.
    std::vector<AIUsageRecord> usageRecordsForSettings() const;
    void markTopBarInitiated() { pendingTopBarInitiation = true; }
    void recordTurnFailure(std::optional<std::string> code, std::string panelText, bool fromTopBar);
    // Hands the delta to `rawStreamObserver` on the main loop; a session gone by then drops it.
    void forwardRawStream(RawStreamDelta delta);
    // Sends the explicit change notification.
    void notifyChange() { willChange.send(); }

    // --- Provider history and memory
    void appendHistory(const AIService::Message& message, std::optional<UUID> cardId, bool hidden);
    void remember(const AIService::Message& message);
    void recordHistoryCheckpoint(const std::string& trigger, const std::string& turnId);

    // --- Memory and history export, restore and reset
    MemoryPayload exportMemory() const;
    void restoreMemory(const MemoryPayload& payload);
    AIChatHistoryStore::HistoryPayload exportHistory() const;
    void restoreHistory(const AIChatHistoryStore::HistoryPayload& payload);
    void resetConversation();

    // --- Destination and capability
    bool isQarnSupply() const;
    AISupplyAssembly::Destination makeRequestDestination() const;
    AIEngineModelCapability effectiveCapability() const;
    std::string displayModelName() const;
    void applyActualModel(const std::string& name);
    void recordCacheUsage(int64_t hit, int64_t miss);
    std::string title() const;
    std::string baseTitle() const;
    static std::string composeUserMessage(const std::optional<std::string>& attachment, const std::string& message);

    // --- Model, reasoning, approval and skills
    void setModel(const std::string& model);
    void setReasoning(const std::string& value);
    void setReasoningEffort(const std::string& value);
    void setApprovalPolicy(AIApprovalPolicy policy);
    void resolveSkillForSend(const std::string& message);
    std::optional<AIService::Message> appliedSkillMessage() const;
    static AIService::Message skillInjectionMessage(const AISkill& skill);

    // --- Context budget and history pruning
    int64_t contextTokenLimit() const;
    int64_t maxResponseTokens() const;
    int64_t effectiveContextCap() const;
    std::string buildContextPayload() const;
    int64_t historyBudgetTokens();
    void pruneHistoryIfNeeded();
    void compactOldRoundsIfNeeded(int64_t keepRecentRounds);

    // --- Request assembly
    // A turn that goes on without a new user message: mode rules added, history as stored.
    std::vector<AIService::Message> buildMessages();
    // The continuation of a long task: no mode rules, the history's images filled back in.
    std::vector<AIService::Message> continuationMessages();

    // The adapter that lets an injected StreamProvider serve the engine back-end. The request
    // takes the configuration's fixed effort override, not its override provider.
    static AIEngineStreamBackend::Provider wrapStreamProvider(StreamProvider provider);

    // --- Command application (AISessionCommand*.cpp)
    // Absent: the null form, which adds audio tracks and generates nothing.
    std::shared_ptr<AIAudioGeneration> audioGeneration;

    ApplyOutcome applyCommandCore(const AICommand& command);
    ApplyOutcome attachMixSurfaceReaction(ApplyOutcome outcome, const AICommand& command);
    // applyCommandCore with its mix-surface reaction; a success that left the document as it was
    // marks the command (withChangedNothing).
    ApplyOutcome applyEdit(AICommand& command);
    std::optional<std::string> mixSurfaceTarget(const AICommand& command) const;
    std::optional<std::string> resolveAnyTrackID(const AICommand& command) const;
    std::string trackDisplayName(const std::string& trackID) const;
    AITurnState& ensureAITurn();
    void clearActiveAITurn(const std::string& reason);
    MixdownRequest makeAnalysisMixdownRequest() const;
    std::optional<std::string> trackChangeFeedback(const std::string& action, bool baseline,
                                                   const AICommand& command) const;
    // The tracks as their commands number them: "1 Lead（层：Sub/Pick）、2 Bass".
    std::string numberedTrackOrder() const;
    // The name a new track of addCustomTrack or addVocalSynthTrack is stored under, cleaned; empty
    // when a custom track has none, the default name when a singing-voice track has none.
    static std::string newTrackName(const AICommand& command);
    bool updateCreativeBrief(const std::map<std::string, std::string>& fields);
    std::string noteCoverageFeedback(const std::string& trackID) const;
    // Handlers: the direct ones answer an outcome, the others whether they took the command.
    bool applyTrackCommand(const AICommand& command);
    bool applyMusicSettingCommand(const AICommand& command);
    bool applyTempoKeyCommand(const AICommand& command);
    bool applyTimeSignatureCommand(const AICommand& command);
    bool applyTempoChangeCommand(const AICommand& command);
    bool applyKeyChangeCommand(const AICommand& command);
    ApplyOutcome applySetBriefCommand(const AICommand& command);
    ApplyOutcome applyUpdateSectionCommand(const AICommand& command);
    ApplyOutcome applyRenameCommand(const AICommand& command);
    ApplyOutcome applySetBlockTransposeCommand(const AICommand& command);
    ApplyOutcome applyAudioGenerateCommand(const AICommand& command);
    ApplyOutcome applyNoteWriteCommand(const AICommand& command);
    // Nothing for a call it cannot place (no track, the arranger's refusal): the dispatcher's
    // generic refusal answers it.
    std::optional<ApplyOutcome> applyNoteEditCommand(const AICommand& command);
    bool applyTrackCRUDCommand(const AICommand& command);
    // A placeholder that a streamed addCustomTrack call filled gets the sound the call asked for,
    // as the ordinary handler would give it; a call without "sound" leaves it alone.
    void giveAdoptedTrackItsSound(const std::string& trackID, const AICommand& command);
    ApplyOutcome applyConvertTrackSoundCommand(const AICommand& command);
    ApplyOutcome applyRemoveTrackCommand(const AICommand& command);
    ApplyOutcome applyRemoveTrackLayerCommand(const AICommand& command);
    ApplyOutcome applyResetCommand(const AICommand& command);
    bool applySectionCommand(const AICommand& command);

    // --- Mixer, effect, controller-data, preset and singing-voice commands
    // (AISessionMixCommands.cpp, AISessionEffectCommands.cpp, AISessionPerformanceCommands.cpp,
    // AISessionPresetCommands.cpp)
    // Absent: the mix analysis's fitter.
    std::shared_ptr<const EQCurveFitting> eqCurveFitter;
    // The player's live controls; nothing when the attached player has none.
    LiveMixControls* liveMix() const;
    std::optional<ApplyOutcome> applyTrackControlCommand(const AICommand& command);
    ApplyOutcome applyBusRoutingToolCommand(const AICommand& command);
    ApplyOutcome applyTrackVersionCommand(const AICommand& command);
    ApplyOutcome applyCCCommand(const AICommand& command);
    ApplyOutcome applyWriteAutomationCommand(const AICommand& command);
    ApplyOutcome applyDeleteAutomationCommand(const AICommand& command);
    std::optional<ApplyOutcome> applyEffectCommand(const AICommand& command);
    std::string effectTargetTrackLabel(size_t trackIndex) const;
    ApplyOutcome setBusEffectParam(size_t busIndex, const std::string& busLabel, int64_t moduleIndex,
                                   const std::string& key, double value);
    ApplyOutcome setMasterEffectParamAtIndex(int64_t moduleIndex, const std::string& key, double value);
    ApplyOutcome setBusEffectMixAtIndex(size_t busIndex, const std::string& busLabel, int64_t moduleIndex, float mix);
    ApplyOutcome applyShapeToEQCommand(const AICommand& command);
    bool applyVocalSynthCommand(const AICommand& command);
    std::string buildPresetSetList(const Json& arguments) const;
    ApplyOutcome applyPresetSetCommand(const AICommand& command);
    std::string buildTrackPresetList(const Json& arguments) const;
    static std::optional<std::set<std::string>> categoryScope(const std::string& category,
                                                              const std::vector<PresetCategory>& categories);
    ApplyOutcome applyTrackPresetCommand(const AICommand& command);

    // --- Send path, turns, cards (AISessionTurns.cpp)
    // A refused start: the text shown and its failure class.
    struct SendBlock {
        std::string text;
        std::optional<AIProviderFailureCode> code;
        bool operator==(const SendBlock&) const = default;
    };
    struct TurnLaunch {
        std::vector<AIService::Message> messages;
        bool isAuto = true;
        std::string message;
        std::string msgID;
        bool useTools = true;
        std::optional<std::set<std::string>> toolWhitelist;
        std::optional<AITurnState> turnState;
        std::optional<std::string> continuationReminder;
        std::function<void()> onFinished;
    };

    void send(const std::string& text, const std::optional<std::vector<AIService::AIImageAttachment>>& images = {},
              const std::optional<std::vector<AIService::AIFileReference>>& files = {});
    void resumeLongTask();
    void cancel();
    static std::optional<SendBlock> credentialGateBlock(const AppSettings& settings, bool qarnLoggedIn);
    // Starts the turn on the main loop and arms the dispatch watchdog; the caller keeps the handle.
    TaskHandle performStreamTask(TurnLaunch launch);
    // Whether the turn launched as `generation` is still the session's newest.
    bool isCurrentTurn(int64_t generation) const { return streamTaskGeneration == generation; }

    // Failure texts and rollback.
    struct FailureTexts {
        std::string panel;
        std::string ledger;
    };
    // `keyless`: the request went without a key, so an authentication failure says how to give one.
    static FailureTexts failureUserTexts(std::optional<AIProviderFailureCode> failureCode, const std::string& text,
                                         bool officialRelay, bool keyless = false);
    static std::string turnTerminationLabel(TurnTermination termination);
    void rollbackFailedTurnUserMessages(const std::string& text);
    static std::vector<AIService::Message> collapseTrailingDuplicateUser(std::vector<AIService::Message> messages,
                                                                         const std::optional<std::string>& matching);
    void finishCancelledTurn(const AITurnState& turnState, const std::vector<AICommand>& appliedCommands);
    // After a failed turn whose edits stay as one undo step (finishCancelledTurn): a card with what
    // the turn streamed and its change list, tied to `msgID` for the card's undo. Nothing when it
    // streamed no text and applied no command.
    void showFailedTurnChanges(const std::vector<AICommand>& applied, const std::string& msgID, int64_t totalTokens,
                               const std::string& streamed = {});

    // Finalisation and cards.
    struct FinalizeRequest {
        std::optional<UUID> cardID;
        std::string displayContent;
        std::optional<AITurnState> turnState;
        int64_t totalTokens = 0;
        std::string msgID;
        std::optional<std::string> reasoning;
        int64_t toolRound = 0;
        bool queryRound = false;
        std::vector<std::string> turnAnchors;
        // A change was streamed into the project outside the applied commands.
        bool streamedChange = false;
    };
    Task<void> finalizeTurn(FinalizeRequest request);
    // The finalisation once background generation has settled.
    void finalizeAfterDrain(const FinalizeRequest& request);
    // The edit records, change summary and change items of a turn's applied commands.
    struct TurnChanges {
        std::vector<Json> edits;
        std::string summary;
        std::vector<AIChangeItem> items;
    };
    TurnChanges turnChanges(const std::vector<AICommand>& applied);
    // The command with what its track reference names now; taken just before it is applied, so
    // that the change list names what it acted on however the turn moves the tracks afterwards.
    AICommand namedAsApplied(const AICommand& command) const;
    // For a streamed call: named by the track its stream wrote to, whatever its own reference names
    // by the time it runs; marked as writing nothing when that track is gone. The command as given
    // when the call streamed to no track.
    AICommand namedAsStreamed(const AICommand& command, const std::string& callID) const;
    // The undo depth and push count that the card undo of the turn `msgID` compares with.
    void noteTurnUndoStep(const std::string& msgID);
    // Puts a goal round's label on the card the finalisation just completed or appended.
    void labelRoundCard(const std::optional<UUID>& cardID, size_t cardsBefore, const std::string& label);
    void finishCard(const std::optional<UUID>& cardID, const std::string& displayContent,
                    const std::optional<std::vector<Json>>& edits, const std::string& changeSummary,
                    int64_t totalTokens, const std::string& msgID, const std::optional<std::string>& reasoning,
                    const std::optional<std::string>& fallbackText,
                    const std::optional<std::vector<AIChangeItem>>& changeItems,
                    const std::vector<std::string>& turnAnchors);
    // Undoes the turn behind an assistant card while it is still the newest undo step.
    void undo(const UUID& cardID, const std::function<void(const std::string&)>& restoreInput);
    // The turn whose engine runs now: its generation, its own cancel token, the undo unit it runs in
    // (until closed) and its tool context. A newer launch closes that unit before it opens its own.
    struct RunningTurn {
        int64_t generation = 0;
        CancellationToken token;
        std::optional<AITurnState> openUnit;
        std::shared_ptr<TurnToolHandlerContext> toolContext;
    };
    std::shared_ptr<RunningTurn> runningTurn;
    // The summary text of a block's annotation, for the change list's tags; none without it.
    std::function<std::string(const BlockAnnotation&)> annotationSummary;
    // Pending audio generations, for the finalisation's drain; none without it.
    std::function<int64_t()> pendingGenerationCount;

    // Pauses and the answers that resume them.
    Task<void> pauseForClarification(AIClarificationRequest request, ClarificationResumeContext resume,
                                     const std::string& msgID);
    Task<void> pauseForPlan(PlanDocument document, PlanResumeContext resume, const std::string& msgID);
    void submitClarification(const std::string& answer);
    void respondToHighRisk(bool allow);
    void rejectPlan(const std::string& feedback);
    void cancelPlan();
    void enterPlanMode();
    void exitPlanMode();
    void setGoalTasks(std::vector<GoalTask> tasks);
    // The running goal, which a reply declared reached with the done marker, is complete.
    void completeGoalByMarker();
    void appendGoalEndMessage(const std::string& text, bool isComplete);
    // Appends `card` to `messages`, observers told first; the card's id.
    UUID appendCard(Card card);
    // (AISessionPauses.cpp)
    void resetStreamingRound();
    void dismissClarification();
    // Entered by the turn driver when a tool handler holds a call for the user's decision.
    Task<void> pauseForHighRisk(PendingToolCall call, ClarificationResumeContext resume, const std::string& msgID);
    static std::string highRiskSummary(const std::string& action, const Json& args);
    void approvePlan();
    static std::vector<GoalTask> goalTasks(const std::vector<PlanStep>& steps);
    static std::string planModeRules();
    void handleStreamingPlanCall(const AIService::AIToolCall& call);
    // Closes the undo unit of a paused turn that will not resume.
    void closeDroppedTurn(const std::optional<AITurnState>& turnState, const std::string& reason);
    // (AISessionGoal.cpp)
    bool startGoal(const std::string& text);
    std::optional<GoalState> beginGoal(const std::string& text);
    void cancelGoal();
    // Ends a running goal as stopped by the user with `summary`: its rules go and its end card is
    // shown. False, and nothing changed, when no goal runs.
    bool stopRunningGoal(const std::string& summary);
    // Ends the existing goal record, whatever its status, as stopped with `summary`.
    void stopGoal(const std::string& summary);
    // A new id on every read.
    AIEngineTargetState engineTargetSnapshot() const;
    void runGoalTurn(int64_t turn);
    void finishGoal(GoalState::Status status, const std::string& summary);
    static std::string goalRulesText(const std::string& goalText, int64_t turn, int64_t limit);
    static const std::set<std::string>& goalAudioSurfaceActions();
    // Raises the goal's pending audio edit when `action` touches the audio side of the project.
    void noteAppliedAction(const std::string& action);
    // Answers on the main thread with the mix line of the next round's prompt, or nothing.
    void buildGoalSelfAssessLine(std::function<void(std::optional<std::string>)> done);
    // Hands streamed tool-call arguments to the streaming edit path, when one is installed.
    std::function<void(const AIService::AIToolCall&)> streamingToolCallHandler;
    void handleStreamingToolCall(const AIService::AIToolCall& call);
    void routeStreamingToolCall(const AIService::AIToolCall& call);

    // --- Writes while the model streams a call (AISessionStreaming*.cpp)
    // A text answers the call's final execution in place of its ordinary handler.
    std::optional<std::string> handleStreamedExecute(const std::string& name, const std::optional<std::string>& callID,
                                                     const Json& args);
    // Whether what the call streamed changed the document, each stretch by what it wrote.
    bool streamedCallChanged(const std::string& callID);
    // An edit call has run: it is the one the reply's next undo takes back, with what it streamed
    // when it ran as a streamed call.
    void noteLastCall(const std::optional<std::string>& callID, bool streamed);
    // After the reply's undo of the step `undoneSerial`: the rest of the last call, where an
    // agent's step cut through it, goes too.
    void takeBackRestOfLastCall(uint64_t undoneSerial);
    // The reply's undo with another author's steps on top that came while its last call was
    // still open (between its last element and its end, say): the whole call goes, under them,
    // and they stay. False when the steps on top came after the call.
    bool takeBackLastCallUnderOthers();
    // The stretches of the last call that ended before push `under` go; whether any did.
    bool takeBackStretchesOfLastCall(const StreamingState::LastCall& call, uint64_t under);
    void registerStreamingTarget(const std::string& trackID);
    // The "track" text of an argument text that may still be incomplete.
    static std::optional<std::string> extractTrackRef(std::string_view arguments);
    static std::optional<int64_t> extractCCController(std::string_view arguments);
    static std::optional<std::string> extractCCMode(std::string_view arguments);
    static std::vector<NoteEditor::NoteInput> missingInputs(const std::vector<NoteEditor::NoteInput>& final,
                                                            const std::set<std::string>& writtenFingerprints);
    static int64_t noteCountOnTrack(const std::string& trackID, const Arrangement& arrangement);
    static std::set<std::string> ccFingerprintsOnTrack(const std::string& trackID, uint8_t controller,
                                                       const Arrangement& arrangement);
    std::optional<std::string> pendingTrackCallID(const AIService::AIToolCall& call) const;
    // Undo, redo and the note-stream declaration; nothing for any other action.
    std::optional<ApplyOutcome> applyMiscCommand(const AICommand& command);
    // The per-call and per-turn streaming state ends with the turn.
    void endStreamingTurn();
    // Called as each model request of a turn starts. A request sent again after a broken stream,
    // or one after calls that never ran, first takes back what those calls streamed into the
    // project, so that only executed calls leave writes behind.
    void beginModelRequest();
    // Ends the open stretch of streamed writes (see `StreamingState::openStretch`), reading the
    // document it left.
    void closeStreamedStretch();
    // Gives the open stretch the undo pushes made since it last took them: called only while the
    // stream itself is writing.
    void recordStretchPushes();
    // The streamed writes from here on are the call's: the open stretch of another call ends.
    void attributeStreamedWrites(const std::string& callID);
    // Closes that stretch before anyone else stores.
    std::optional<Subscription> streamedStretchWatch;
    // "[[thought]] <tokens>" in the event ledger.
    void appendThoughtUsageLedger(int64_t tokens);
    void appendLedgerReminder(const std::string& text);
    // --- Steering queue (AISessionSteering.cpp)
    void enqueueSteer(const std::string& text, const std::string& kind);
    void sendWhileProducing(const std::string& text, const std::string& kind) { enqueueSteer(text, kind); }
    std::optional<std::string> editSteer(const UUID& itemID);
    void removeSteer(const UUID& itemID);
    void moveSteer(const UUID& itemID, int64_t toOffset);
    void reorderSteer(const std::vector<std::string>& ids);
    void promoteSteer(const UUID& itemID);
    // Sends the queue's head once a turn has ended; at most one queued message starts a turn.
    void autoDrainSteerQueue();

    // --- Manual compaction (AISessionSteering.cpp)
    // False (nothing changed) while a turn or another compaction runs.
    bool compactContextWithSummary();
    // Replaces the summariser of the manual compaction (tests, other engines); absent: the model's.
    std::function<std::shared_ptr<AIContextSummarizing>()> compactionSummarizerFactory;

    // --- Rewind (AISessionSteering.cpp)
    struct RewindPlan {
        UUID targetCardID;
        std::vector<std::string> removedCardTexts;
        int64_t totalRounds = 1;
        static constexpr int64_t visiblePreviewLimit = 5;
        bool affectsProject() const { return false; }
        int64_t foldedRoundCount() const { return std::max<int64_t>(0, totalRounds - visiblePreviewLimit); }
        bool operator==(const RewindPlan&) const = default;
    };
    std::optional<RewindPlan> rewindPlan(const UUID& cardID) const;
    // Refused (false, nothing changed) while a turn runs, or when the card is gone.
    bool confirmRewind(const RewindPlan& plan);
    std::optional<Card> card(const std::string& forTurnAnchor) const;

private:
    AISession(Arranger& arranger, std::shared_ptr<ArrangerPlayer> player, SettingsStore& settingsStore,
              std::shared_ptr<const AIAccountLink> account, const AIVendorCatalog& catalog);
    void start();
    // Each failed audio generation becomes a notice card.
    void startObservingGenerationFailures();
    AIContextBudget::Inputs budgetInputs() const;
    std::string currentTurnOrFresh() const;
    std::vector<AIService::Message> assemble(std::string systemContent, std::vector<AIService::Message> history);
    void mergeSummary(const std::optional<std::string>& summary);
    void resumePausedTurn(TurnLaunch launch, bool detached);
    void runGoalTurnCore(int64_t turn, const std::optional<std::string>& selfAssessLine);
    void goalTurnFinished();
    void applyContinuation(const AIEngineTargetContinuation& continuation);

    std::shared_ptr<const AIAccountLink> account_;
    const AIVendorCatalog& catalog_;
};

}  // namespace qarn
