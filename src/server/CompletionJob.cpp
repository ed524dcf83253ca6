/*
 * Carries one reply from the model's thread to the connection that waits for it. run() generates
 * and passes text through publish() into pending_, take() empties pending_ from the other side,
 * and finish() stores the outcome and wakes the waiter. mutex_ guards the input, the pending text
 * and the finished flag, while cancellation is an atomic that generation can watch without the
 * lock. run() and drop() both end in finish(), which lets only the first outcome through.
 */
#include "server/CompletionJob.h"

#include "server/KeptStates.h"
#include "server/ReplyText.h"

#include "llm/Error.h"
#include "llm/generation/LoadedModel.h"
#include "llm/model/InferenceState.h"

namespace server {

CompletionJob::CompletionJob(Input input, std::shared_ptr<KeptStates> states, Finished finished)
    : states_(std::move(states))
    , onFinished_(std::move(finished))
    , input_(std::move(input))
{ }

void CompletionJob::cancel()
{
    // Set before the lock is taken: a running generation watches this flag through
    // parameters.cancel, and run() has by then moved the input out.
    cancel_.store(true);
    std::lock_guard lock(mutex_);
    input_ = {};  // a job still in line keeps nothing of its prompt
}

void CompletionJob::drop()
{
    Outcome outcome;
    outcome.cancelled = cancelled();
    if (!outcome.cancelled)
        outcome.error = ApiError(503, "The server is shutting down.", "server_error", std::nullopt, "server_shutdown");
    finish(std::move(outcome));
}

void CompletionJob::publish(const std::string& text)
{
    if (text.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        pending_ += text;
    }
    changed_.notify_all();
}

void CompletionJob::finish(Outcome outcome)
{
    {
        std::lock_guard lock(mutex_);
        // A second outcome is ignored, so the callback runs at most once.
        if (finished_)
            return;
        outcome_ = std::move(outcome);
        finished_ = true;
    }
    changed_.notify_all();
    // Called without the lock, so the callback may itself call take(); outcome_ no longer changes
    // once finished_ is set.
    if (onFinished_)
        onFinished_(outcome_);
}

std::string CompletionJob::take(std::chrono::milliseconds timeout, bool& finished)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return finished_ || !pending_.empty(); });
    // A moved-from string has an unspecified value, hence the clear() after it.
    std::string text = std::move(pending_);
    pending_.clear();
    // Read under the same lock as the text: run() publishes its last text before it finishes, so
    // true means nothing more follows.
    finished = finished_;
    return text;
}

void CompletionJob::run(llm::LoadedModel& model)
{
    Input input;
    {
        std::lock_guard lock(mutex_);
        input = std::move(input_);
        input_ = {};
    }
    // cancel() also empties the input, and a job without tokens is reported as cancelled without
    // checking out a state.
    if (cancelled() || input.tokens.empty()) {
        finish(Outcome{{}, {}, true, std::nullopt});
        return;
    }
    Outcome outcome;
    KeptStates::Lease lease = states_->checkOut(model, input.tokens);
    llm::GenerateParameters parameters = input.sampling;
    parameters.cancel = &cancel_;
    ReplyText reply(input.stop);
    std::string finishReason = "stop";
    std::size_t generated = 0;
    // `tokens` is the whole reply so far, decoded afresh at each call. With maxTokens 3, the third
    // token's text is published before "length" ends the reply; a stop sequence completed by that
    // same token is tested first and keeps "stop".
    const auto onToken = [&](const std::vector<int32_t>& tokens) {
        generated = tokens.size();
        publish(reply.update(model.decode(tokens)));
        if (reply.stopped())
            return llm::GenerateDisposition::stop;
        if (tokens.size() >= input.maxTokens) {
            finishReason = "length";
            return llm::GenerateDisposition::stop;
        }
        return llm::GenerateDisposition::more;
    };
    try {
        const llm::GenerateResult result = model.generate(*lease.state, input.tokens, parameters, onToken);
        publish(reply.finish(model.decode(result.tokens)));
        outcome.finishReason = finishReason;
        outcome.usage = {result.promptTokens, result.tokens.size(), result.reusedTokens};
        // a cancel that came between two passes stopped the reply through its token callback
        outcome.cancelled = cancelled();
    } catch (const llm::Cancelled&) {
        outcome.cancelled = true;
        // No result exists here, so the count comes from the last callback and the whole prompt is
        // reported as uncached.
        outcome.usage = {input.tokens.size(), generated, 0};
    } catch (const std::exception& error) {
        outcome.error = ApiError::serverError(std::string("The model could not write a reply: ") + error.what());
    }
    // Reached after a cancel or a caught error too, and before finish(), so the lease is back when
    // the waiter hears of the end.
    states_->checkIn(std::move(lease));
    finish(std::move(outcome));
}

}  // namespace server
