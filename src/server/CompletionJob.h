#pragma once

#include "server/ApiError.h"
#include "server/CompletionEncoder.h"
#include "server/QueuedJob.h"

#include "llm/generation/GenerateParameters.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace server {

class KeptStates;

// One chat completion between the connection that asked for it and the model's thread. The
// model's job (run) generates the reply from the prompt's tokens, continuing a kept state,
// and hands over its text as it is released (ReplyText); the connection takes the text as it
// comes and, once finished, the outcome. cancel() from any thread stops the model within one
// layer's time; a job cancelled before its turn costs the model nothing.
class CompletionJob : public QueuedJob {
public:
    struct Input {
        std::vector<int32_t> tokens;  // the rendered prompt
        llm::GenerateParameters sampling;  // its cancel flag is the job's own
        std::size_t maxTokens = 0;  // of the reply
        std::vector<std::string> stop;
    };

    struct Outcome {
        // "stop" (an end of turn or a stop sequence) or "length" (max_tokens or the context).
        std::string finishReason;
        Usage usage;
        bool cancelled = false;
        std::optional<ApiError> error;
    };

    // Told the outcome once the job has finished, on the thread that finished it.
    using Finished = std::function<void(const Outcome&)>;

    CompletionJob(Input input, std::shared_ptr<KeptStates> states, Finished finished = {});

    void run(llm::LoadedModel& model) override;
    void drop() override;
    void cancel();
    bool cancelled() const { return cancel_.load(); }

    // Waits until there is text not taken yet or the job has finished, at most `timeout`;
    // returns the new text. `finished` tells whether the outcome is ready (all text taken).
    std::string take(std::chrono::milliseconds timeout, bool& finished);
    // Valid once take reported finished.
    const Outcome& outcome() const { return outcome_; }

private:
    void publish(const std::string& text);
    void finish(Outcome outcome);

    std::shared_ptr<KeptStates> states_;
    Finished onFinished_;
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    Input input_;  // released once the job runs or is cancelled
    std::string pending_;
    bool finished_ = false;
    Outcome outcome_;
};

}  // namespace server
