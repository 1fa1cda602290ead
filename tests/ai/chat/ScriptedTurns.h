#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "ai/transport/AIEngineStreamBackend.h"

namespace qarn::testing {

// The model's side of scripted turns: one answer per request, in order; each answer is a list of
// chunks, an error, or a stream that stays open until the request is cancelled. An answer past the
// script ends with "stop".
struct Script {
    struct Answer {
        std::vector<AIService::StreamChunk> chunks;
        std::exception_ptr error;
        bool hang = false;
    };
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<std::vector<AIService::Message>> requests;

    AIEngineStreamBackend::Provider provider() {
        return [this](const AIEngineStreamBackend::Config&, const std::vector<AIService::Message>& messages,
                      const std::vector<Json>&) {
            Answer answer;
            {
                std::lock_guard lock(mutex);
                const size_t index = requests.size();
                requests.push_back(messages);
                answer = index < answers.size() ? answers[index]
                                                : Answer{{AIService::DoneChunk{"stop"}}, nullptr, false};
            }
            Channel<AIService::StreamChunk> channel;
            for (auto& chunk : answer.chunks) channel.yield(chunk);
            if (!answer.hang) channel.finish(answer.error);
            return channel;
        };
    }
    size_t requestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    static Answer text(std::string content) {
        return {{AIService::ContentChunk{std::move(content)}, AIService::DoneChunk{"stop"}}, nullptr, false};
    }
    static Answer toolCall(std::string id, std::string name, std::string arguments) {
        return {{AIService::ToolCallChunk{{std::move(id), std::move(name), std::move(arguments)}},
                 AIService::DoneChunk{"tool_calls"}},
                nullptr,
                false};
    }
    static Answer hang() { return {{}, nullptr, true}; }
};

}  // namespace qarn::testing
