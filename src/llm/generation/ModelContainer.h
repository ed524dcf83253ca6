#pragma once

#include "llm/ModelSource.h"
#include "llm/generation/LoadedModel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace llm {

class SharedThreadPool;

// A loaded model and the one thread that works with it. perform() queues a
// job that runs on that thread with exclusive access to the model's working
// set (jobs run one at a time, in order) and hands back its result or its
// exception through a future, so the caller's thread stays free.
class ModelContainer {
public:
    explicit ModelContainer(std::unique_ptr<LoadedModel> context);
    // Waits for the running job; jobs still queued are dropped (their futures
    // report a broken promise).
    ~ModelContainer();
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    template <class F>
    auto perform(F job) -> std::future<std::invoke_result_t<F, LoadedModel&>>
    {
        using R = std::invoke_result_t<F, LoadedModel&>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [this, job = std::move(job)]() mutable { return job(*context_); });
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // The same for a job that gives way to every other: `yield` is set to true once another
    // job is queued while it waits or runs (the job is to stop soon after, as a cancelled pass
    // does, between two layers).
    template <class F>
    auto performYielding(std::shared_ptr<std::atomic<bool>> yield, F job)
        -> std::future<std::invoke_result_t<F, LoadedModel&>>
    {
        using R = std::invoke_result_t<F, LoadedModel&>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [this, job = std::move(job)]() mutable { return job(*context_); });
        auto future = task->get_future();
        post([task] { (*task)(); }, std::move(yield));
        return future;
    }

    // Read-only facts that need no exclusive access.
    const ModelConfig& config() const { return context_->config(); }
    const Tokenizer& tokenizer() const { return context_->tokenizer(); }
    const ChatTemplate& chatTemplate() const { return context_->chatTemplate(); }
    const std::filesystem::path& directory() const { return context_->directory(); }

private:
    void post(std::function<void()> job, std::shared_ptr<std::atomic<bool>> yield = nullptr);
    void run();

    struct Job {
        std::function<void()> run;
        std::shared_ptr<std::atomic<bool>> yield;  // null: the job does not give way
    };

    std::unique_ptr<LoadedModel> context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::shared_ptr<std::atomic<bool>> runningYield_;  // of the running job
    bool stopping_ = false;
    std::thread worker_;
};

// Loads a model folder in the hub's layout: tokenizer and chat template
// first, then the weights. threads = 0: defaultThreadCount(). Throws llm::Error.
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& modelDir, int threads = 0);
// The same on threads shared with the other models of the process.
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& modelDir,
                                                   std::shared_ptr<SharedThreadPool> threads);

// The load operation the model manager calls: obtains the repository's files
// through `source` (which reports progress), then loads them.
std::shared_ptr<ModelContainer> loadModelContainer(const std::string& repoID, const std::string& revision,
                                                   ModelSource& source, const ModelSource::Progress& progress,
                                                   int threads = 0);
std::shared_ptr<ModelContainer> loadModelContainer(const std::string& repoID, const std::string& revision,
                                                   ModelSource& source, const ModelSource::Progress& progress,
                                                   std::shared_ptr<SharedThreadPool> threads);

}  // namespace llm
