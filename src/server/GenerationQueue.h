#pragma once

#include "server/QueuedJob.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace llm {
class ModelContainer;
}

namespace server {

// The server's requests in line for the model, one at a time and in arrival order. Only one of
// them is in the model's own queue at a time, so that the model's other users (the app's
// window) take their turns between them, and a request that leaves while it waits is simply
// taken out of line: its place is free at once and it costs the model nothing. At most
// maxWaiting wait behind the one that runs; admit refuses more. Safe from any thread. The
// container must outlive the queue.
class GenerationQueue {
public:
    GenerationQueue(const std::shared_ptr<llm::ModelContainer>& container, std::size_t maxWaiting);
    ~GenerationQueue();

    // Puts the job in line; false when the line is full or closed (the caller answers 503).
    bool admit(std::shared_ptr<QueuedJob> job);
    // Takes a waiting job out of line; false when it is not waiting (it runs or has run).
    bool withdraw(const QueuedJob* job);
    // Refuses every later job and drops those waiting; the running one ends by itself.
    void close();

    std::size_t waiting() const;

private:
    struct Line;
    std::shared_ptr<Line> line_;
};

}  // namespace server
