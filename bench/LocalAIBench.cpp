// Reading a model's capabilities from its GGUF header against reading the same file's bytes once,
// in the same run. The header holds a vocabulary of 150,000 strings (with their token types), which
// the reader must pass over; it should cost at most three times the plain read. Passing over the
// strings is one dependent load per string (each length says where the next one is), so the
// reader's cost is that chain, not the bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/GGUFWriter.h"
#include "ai/transport/LocalAIModelCapabilityDetector.h"

using namespace qarn;

namespace {

struct VocabularyModel {
    std::filesystem::path path;
    std::string bytes;

    VocabularyModel() {
        std::mt19937 random(11);
        std::vector<std::string> tokens;
        tokens.reserve(150'000);
        const char* pieces[] = {"a", "e", "in", "th", "er", "▁", "on", "音", "乐", "ing", "s", "t", "Ġ", "re"};
        for (int i = 0; i < 150'000; ++i) {
            std::string token;
            const int length = 1 + static_cast<int>(random() % 4);
            for (int j = 0; j < length; ++j) token += pieces[random() % std::size(pieces)];
            tokens.push_back(std::move(token));
        }
        std::string chatTemplate;
        while (chatTemplate.size() < 8000)
            chatTemplate += "{% for message in messages %}{{ message.content }}{% endfor %}";
        chatTemplate += "{% if tools %}<tools>{% endif %}<think>";
        bytes = testing::GGUFWriter()
                    .addString("general.architecture", "qwen3")
                    .addString("general.name", "Bench Model 8B")
                    .addU32("qwen3.block_count", 36)
                    .addU32("qwen3.context_length", 40960)
                    .addU32("qwen3.embedding_length", 4096)
                    .addString("tokenizer.ggml.model", "gpt2")
                    .addStringArray("tokenizer.ggml.tokens", tokens)
                    .addArray("tokenizer.ggml.token_type", testing::GGUFWriter::i32, tokens.size(), 4)
                    .addString("tokenizer.chat_template", chatTemplate)
                    .bytes();
        char folder[] = "/tmp/q-bench-XXXXXX";
        if (!::mkdtemp(folder)) std::abort();
        path = std::filesystem::path(folder) / "model.gguf";
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Written once and read back before timing, so every run reads from the page cache.
    }
    ~VocabularyModel() {
        std::error_code error;
        std::filesystem::remove_all(path.parent_path(), error);
    }
};

const VocabularyModel& model() {
    static VocabularyModel m;
    return m;
}

void BM_DetectFromFile(benchmark::State& state) {
    const auto& m = model();
    for (auto _ : state) {
        auto capability = LocalAIModelCapabilityDetector::detect(m.path);
        if (!capability || capability->contextLimit != 40960) state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(capability);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.bytes.size()));
}
BENCHMARK(BM_DetectFromFile)->Unit(benchmark::kMicrosecond);

// The peer: the same file read once, whole, into memory.
void BM_ReadFileOnce(benchmark::State& state) {
    const auto& m = model();
    for (auto _ : state) {
        const int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ::fstat(fd, &info);
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        ::close(fd);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.bytes.size()));
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMicrosecond);

void BM_ParseFromMemory(benchmark::State& state) {
    const auto& m = model();
    for (auto _ : state) benchmark::DoNotOptimize(LocalAIModelCapabilityDetector::parse(m.bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.bytes.size()));
}
BENCHMARK(BM_ParseFromMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
