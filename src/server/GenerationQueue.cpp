#include "server/GenerationQueue.h"

#include "llm/generation/ModelContainer.h"

#include <algorithm>
#include <vector>

namespace server {

struct GenerationQueue::Line : std::enable_shared_from_this<Line> {
    // Not owned: the container's destructor waits for its thread, which runs our jobs. It
    // outlives the GenerationQueue; once that is gone (closed), nothing more is posted.
    llm::ModelContainer* container = nullptr;
    std::size_t maxWaiting = 0;
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<QueuedJob>> waiting;
    bool inModel = false;  // one of ours is in the model's queue or running
    bool closed = false;

    void postNext();
    void dropAll();

    struct Turn;
};

// One job's turn in the model's queue. Destroyed on the model's thread after it ran, or when
// the model's queue drops it unrun (the container is going away).
struct GenerationQueue::Line::Turn {
    std::shared_ptr<Line> line;
    std::shared_ptr<QueuedJob> job;
    bool ran = false;

    ~Turn()
    {
        if (!job)
            return;
        if (!ran) {
            job->drop();
            line->dropAll();  // the model is going away: nothing else will run either
            return;
        }
        {
            std::lock_guard lock(line->mutex);
            line->inModel = false;
        }
        line->postNext();
    }
};

void GenerationQueue::Line::postNext()
{
    auto turn = std::make_shared<Turn>();
    {
        std::lock_guard lock(mutex);
        if (closed || inModel || waiting.empty())
            return;
        turn->line = shared_from_this();
        turn->job = std::move(waiting.front());
        waiting.pop_front();
        inModel = true;
    }
    container->perform([turn](llm::LoadedModel& loaded) {
        turn->ran = true;
        turn->job->run(loaded);
    });
}

void GenerationQueue::Line::dropAll()
{
    std::deque<std::shared_ptr<QueuedJob>> dropped;
    {
        std::lock_guard lock(mutex);
        closed = true;
        dropped.swap(waiting);
    }
    for (const auto& job : dropped)
        job->drop();
}

GenerationQueue::GenerationQueue(const std::shared_ptr<llm::ModelContainer>& container, std::size_t maxWaiting)
    : line_(std::make_shared<Line>())
{
    line_->container = container.get();
    line_->maxWaiting = maxWaiting;
}

GenerationQueue::~GenerationQueue()
{
    close();
}

bool GenerationQueue::admit(std::shared_ptr<QueuedJob> job)
{
    {
        std::lock_guard lock(line_->mutex);
        if (line_->closed || line_->waiting.size() >= line_->maxWaiting)
            return false;
        line_->waiting.push_back(std::move(job));
    }
    line_->postNext();
    return true;
}

bool GenerationQueue::withdraw(const QueuedJob* job)
{
    std::lock_guard lock(line_->mutex);
    const auto found = std::find_if(line_->waiting.begin(), line_->waiting.end(),
                                    [job](const std::shared_ptr<QueuedJob>& waiting) { return waiting.get() == job; });
    if (found == line_->waiting.end())
        return false;
    line_->waiting.erase(found);
    return true;
}

void GenerationQueue::close()
{
    line_->dropAll();
}

std::size_t GenerationQueue::waiting() const
{
    std::lock_guard lock(line_->mutex);
    return line_->waiting.size();
}

}  // namespace server
