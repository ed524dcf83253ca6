/*
 * Runs jobs against a loaded model on one worker thread, and builds such a container from a model
 * folder or a repository. Callers append to a queue under the mutex, and the worker takes jobs
 * from its front and runs them with the mutex released. The queue, the stop flag and the running
 * job's yield flag are shared between threads, so they are touched only under that mutex. Loading
 * happens on the calling thread, and the worker starts only once every part has loaded.
 */
#include "llm/generation/ModelContainer.h"

#include "llm/kernels/SharedThreadPool.h"

#include "llm/Error.h"
#include "llm/ModelFile.h"

namespace llm {

// The thread starts inside the initializer list, so worker_ has to stay the last member declared:
// run() uses the mutex, the queue and the flags at once.
ModelContainer::ModelContainer(std::unique_ptr<LoadedModel> context)
    : context_(std::move(context))
    , worker_([this] { run(); })
{ }

ModelContainer::~ModelContainer()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the worker cannot check the flag, miss the notification and then
        // sleep for good.
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void ModelContainer::post(std::function<void()> job, std::shared_ptr<std::atomic<bool>> yield)
{
    {
        std::lock_guard lock(mutex_);
        // every job queued so far that gives way does so now
        for (Job& waiting : jobs_)
            if (waiting.yield)
                waiting.yield->store(true);
        if (runningYield_)
            runningYield_->store(true);
        // Queued after the flags are raised, so a yielding job is not told to stop by its own
        // arrival.
        jobs_.push_back({std::move(job), std::move(yield)});
    }
    wake_.notify_one();
}

void ModelContainer::run()
{
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            // The previous job is over, so a later post must not raise its flag.
            runningYield_.reset();
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Copied in the same locked section as the pop, so post finds the job either in the
            // queue or here, with no gap between.
            runningYield_ = job.yield;
        }
        job.run();  // a packaged task: its exception goes to the future
    }
}

namespace {

// eos_token_id of generation_config.json: an id or a list of ids.
std::vector<int32_t> generationStopTokens(const std::filesystem::path& modelDir)
{
    auto path = modelDir / "generation_config.json";
    if (!std::filesystem::exists(path))
        return {};
    std::vector<int32_t> ids;
    try {
        auto config = nlohmann::json::parse(modelfile::read(path, modelfile::kMaxSmallFileBytes));
        auto eos = config.find("eos_token_id");
        if (eos == config.end() || eos->is_null())
            return {};
        // An id of 5 gives {5} and a list [5, 7] gives {5, 7}; an element of another type, such as
        // a string, throws and is reported below.
        if (eos->is_number_integer())
            ids.push_back(eos->get<int32_t>());
        else
            for (const auto& id : *eos)
                ids.push_back(id.get<int32_t>());
    } catch (const nlohmann::json::exception&) {
        rethrowWithContext("invalid generation_config.json");
    }
    return ids;
}

}  // namespace

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& modelDir, int threads)
{
    return loadModelContainer(modelDir, std::make_shared<SharedThreadPool>(threads));
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& modelDir,
                                                   std::shared_ptr<SharedThreadPool> threads)
{
    if (!std::filesystem::is_directory(modelDir))
        throw Error("model folder " + modelDir.string() + " does not exist");
    auto tokenizer = Tokenizer::load(modelDir);
    ChatTemplate chatTemplate = [&] {
        try {
            return ChatTemplate::load(modelDir);
        } catch (...) {
            rethrowWithContext("error loading chat template");
        }
    }();
    auto extraStops = generationStopTokens(modelDir);
    std::unique_ptr<LlamaModel> model;
    try {
        model = LlamaModel::load(modelDir, std::move(threads));
    } catch (...) {
        rethrowWithContext("error loading model");
    }
    const auto& configStops = model->config().eosTokenIds;
    // An id named by both files may appear twice here; the set in LoadedModel keeps one.
    extraStops.insert(extraStops.end(), configStops.begin(), configStops.end());
    return std::make_shared<ModelContainer>(std::make_unique<LoadedModel>(std::move(model), std::move(tokenizer),
                                                                          std::move(chatTemplate), extraStops,
                                                                          std::filesystem::absolute(modelDir)));
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::string& repoID, const std::string& revision,
                                                   ModelSource& source, const ModelSource::Progress& progress,
                                                   int threads)
{
    return loadModelContainer(repoID, revision, source, progress, std::make_shared<SharedThreadPool>(threads));
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::string& repoID, const std::string& revision,
                                                   ModelSource& source, const ModelSource::Progress& progress,
                                                   std::shared_ptr<SharedThreadPool> threads)
{
    std::filesystem::path folder = source.fetch(repoID, revision, progress);
    return loadModelContainer(folder, std::move(threads));
}

}  // namespace llm
