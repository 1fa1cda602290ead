/*
 * Writes MIDI data to a work file, runs the singing engine on it as a child process and hands back
 * the WAV's path or an error. A pool worker prepares the files and launches the process, then a
 * callback on the child's end judges the outcome. Each outcome handled here posts one completion
 * to the main loop, while progress is called directly on the thread doing the work. The MIDI file
 * is not deleted here, so a failed render can be traced from its input.
 */
#include "audio/sources/VocalSynthRenderer.h"

#include <cmath>
#include <memory>

#include "audio/sources/VocalSynthPaths.h"
#include "foundation/Logger.h"
#include "foundation/TimeStamper.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace vocal_renderer_detail {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A UTF-8 sequence cut by the end of `text` is dropped.
std::string_view withoutCutEnd(std::string_view text) {
    // Walks back to the last lead byte and checks that its sequence is whole. For an end of E4 B8
    // the lead E4 needs 3 bytes and has 2, so both are dropped.
    std::size_t start = text.size();
    for (int back = 0; back < 4 && start > 0; ++back) {
        const auto byte = static_cast<unsigned char>(text[start - 1]);
        if ((byte & 0xC0) != 0x80) {
            const std::size_t need = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : 4;
            return text.size() - (start - 1) < need ? text.substr(0, start - 1) : text;
        }
        --start;
    }
    // Reached when the text is empty or no lead byte turned up among the bytes looked at; the text
    // is then left as it is.
    return text;
}

// Continuation bytes of a sequence whose start was cut off are dropped.
std::string_view withoutCutStart(std::string_view text) {
    // A UTF-8 sequence has at most four bytes, so no more than three can be left over from a lost
    // start.
    std::size_t skip = 0;
    while (skip < text.size() && skip < 3 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
    return text.substr(skip);
}

// Seconds as the shortest plain decimal: "1800", "0.5".
std::string secondsText(double seconds) {
    // The bound keeps the cast within 64 bits and in the range where a double holds whole numbers
    // exactly.
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::abs(seconds) < 1e15)
        return std::to_string(static_cast<int64_t>(seconds));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// The result is owned by the posted task, which has to be mutable to move it on into the
// completion.
void finish(const std::function<void(VocalSynthRenderer::Result)>& completion, VocalSynthRenderer::Result result) {
    MainLoop::post([completion, result = std::move(result)]() mutable { completion(std::move(result)); });
}

}  // namespace vocal_renderer_detail

// The message is the full text to display; the payload keeps the bare detail, which describe()
// puts between quotes.
VocalSynthRenderer::RenderError::RenderError(Case c, std::string message, std::string payload)
    : Error(std::move(message)), case_(c), payload_(std::move(payload)) {}

VocalSynthRenderer::RenderError VocalSynthRenderer::RenderError::processLaunchFailed(std::string why) {
    return {Case::processLaunchFailed, "无法启动 larkvox：" + why, why};
}

// The argument already joins cause and output, such as "退出码 2: " followed by what the engine
// printed.
VocalSynthRenderer::RenderError VocalSynthRenderer::RenderError::synthFailed(std::string codeAndOutput) {
    return {Case::synthFailed, "larkvox 合成失败：" + codeAndOutput, codeAndOutput};
}

VocalSynthRenderer::RenderError VocalSynthRenderer::RenderError::midiWriteFailed() {
    return {Case::midiWriteFailed, "MIDI 临时文件写入失败", {}};
}

std::string VocalSynthRenderer::RenderError::describe() const {
    using vocal_renderer_detail::quoted;
    switch (case_) {
        case Case::processLaunchFailed: return "processLaunchFailed(" + quoted(payload_) + ")";
        case Case::synthFailed: return "synthFailed(" + quoted(payload_) + ")";
        case Case::midiWriteFailed: break;
    }
    return "midiWriteFailed";
}

std::string VocalSynthRenderer::lyricsArgument(std::string lyrics) {
    // A first syllable of continuation marks has nothing to continue.
    const std::size_t marks = lyrics.find_first_not_of('-');
    // "--la" becomes "la" and "---" becomes empty; marks after the first other character stay.
    lyrics.erase(0, marks == std::string::npos ? lyrics.size() : marks);
    return lyrics;
}

std::vector<std::string> VocalSynthRenderer::arguments(const std::string& midiPath, const std::string& lyrics,
                                                       const std::string& wavPath, const Config& config) {
    // The list starts at "-m" because render() puts the interpreter's path in front of it.
    return {"-m", "larkvox.cli",        midiPath,           lyricsArgument(lyrics),       "-o", wavPath,
            "-v", config.voicebankPath, "--acoustic-steps", std::to_string(config.steps), "-q"};
}

std::string VocalSynthRenderer::outputText(const CapturedOutput& output) {
    namespace d = vocal_renderer_detail;
    std::string text;
    if (output.droppedBytes == 0) {
        text = output.text;
    } else {
        // The text is a head of cutAt bytes followed directly by the tail. Either side of the cut
        // may hold part of a character, and one such fragment would fail the check below and lose
        // the whole text.
        const std::string_view all(output.text);
        text = std::string(d::withoutCutEnd(all.substr(0, output.cutAt))) + "\n…（省略 " +
               std::to_string(output.droppedBytes) + " 字节）…\n" +
               std::string(d::withoutCutStart(all.substr(output.cutAt)));
    }
    // A single malformed byte anywhere replaces the entire output with the fallback.
    return unicode::isValidUTF8(text) ? text : "未知错误";
}

void VocalSynthRenderer::render(std::vector<uint8_t> midiData, std::string lyrics, Config config,
                                std::optional<std::filesystem::path> projectRoot, std::function<void(double)> progress,
                                std::function<void(Result)> completion) {
    // Both limits are read before the job is queued, so a change made after this call does not
    // reach it.
    const double timeLimit = timeLimitSeconds;
    const double grace = terminationGraceSeconds;
    WorkerPool::shared().submit([midiData = std::move(midiData), lyrics = std::move(lyrics), config = std::move(config),
                                 projectRoot = std::move(projectRoot), progress = std::move(progress),
                                 completion = std::move(completion), timeLimit, grace] {
        namespace d = vocal_renderer_detail;
        const std::filesystem::path folder = VocalSynthPaths::baseDirectory(projectRoot);
        // Renders started in the same second keep their own files.
        const std::string stamp = TimeStamper::timestamp() + "_" + UUID::random().string().substr(0, 8);
        const std::string midiPath = (folder / ("input_" + stamp + ".mid")).string();
        const std::string wavPath = (folder / ("output_" + stamp + ".wav")).string();
        try {
            writeFileAtomically(midiPath,
                                std::string_view(reinterpret_cast<const char*>(midiData.data()), midiData.size()));
        } catch (const std::exception&) {
            d::finish(completion, RenderError::midiWriteFailed());
            return;
        }
        Logger::info("[VocalSynth] 渲染开始 midi=" + midiPath + " 歌词=" + lyrics + " 声库=" + config.voicebankPath +
                     " steps=" + std::to_string(config.steps));
        if (progress) progress(0.1);

        ProcessOptions options;
        options.arguments = arguments(midiPath, lyrics, wavPath, config);
        // The program itself is the first entry of the launched command.
        options.arguments.insert(options.arguments.begin(), config.pythonPath);
        // Error messages of the engine thus land in the same text that failures report.
        options.mergeErrorIntoOutput = true;
        options.outputLimit = outputLimit;
        options.timeLimit = timeLimit;
        options.terminationGrace = grace;
        std::shared_ptr<ChildProcess> child;
        try {
            child = ChildProcess::launch(std::move(options));
        } catch (const ProcessLaunchError& e) {
            Logger::error("[VocalSynth] 启动失败: " + std::string(e.what()) + "（输入 MIDI 保留: " + midiPath + "）");
            d::finish(completion, RenderError::processLaunchFailed(e.what()));
            return;
        }
        if (progress) progress(0.3);
        // The handle rides along until the end, which the supervising thread reports even when
        // it came before this registration.
        child->onEnd([child, progress, completion, midiPath, wavPath, timeLimit](const ProcessResult& ending) {
            const std::string output = outputText(ending.output);
            // This posts the completion but does not leave the callback, so each caller must
            // return right after it, or a second completion would follow.
            const auto fail = [&](const std::string& log, const std::string& payload) {
                Logger::error("[VocalSynth] " + log + " err=" + output + "（输入 MIDI 保留: " + midiPath + "）");
                d::finish(completion, RenderError::synthFailed(payload + ": " + output));
            };
            // Tested first, because a process stopped at the limit also ends with a code or signal
            // and would otherwise be reported as an ordinary failure.
            if (ending.timedOut) {
                const std::string limit = d::secondsText(timeLimit);
                fail("合成超时 限时=" + limit + "秒 已终止", "超时 " + limit + " 秒");
                return;
            }
            if (ending.exitCode && *ending.exitCode != 0) {
                const std::string code = std::to_string(*ending.exitCode);
                fail("合成失败 退出码=" + code, "退出码 " + code);
                return;
            }
            // Without an exit code the process was ended by a signal; 0 stands in when none is
            // recorded.
            if (!ending.exitCode) {
                const std::string sig = std::to_string(ending.signal.value_or(0));
                fail("合成失败 信号=" + sig, "信号 " + sig);
                return;
            }
            std::error_code error;
            const auto size = std::filesystem::file_size(wavPath, error);
            // On error file_size returns the largest value, not 0, so a missing file is mapped to
            // 0 here and shares the branch for an empty one.
            const uintmax_t bytes = error ? 0 : size;
            Logger::info("[VocalSynth] 渲染完成 wav=" + wavPath + " 大小=" + std::to_string(bytes) +
                         "B 输入MIDI保留=" + midiPath);
            if (bytes == 0) {
                // Exit code 0 without audio is no success.
                fail("合成失败 退出码=0 未生成音频文件 " + wavPath, "退出码 0 未生成音频文件 " + wavPath);
                return;
            }
            if (progress) progress(1.0);
            // The WAV stays in the work folder, and the receiver of the path decides what becomes
            // of it.
            d::finish(completion, std::filesystem::path(wavPath));
        });
    });
}

}  // namespace qarn
