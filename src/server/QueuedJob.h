#pragma once

namespace llm {
class LoadedModel;
}

namespace server {

// A request's turn on the model (GenerationQueue): run() on the model's thread when its turn
// comes, or drop() when it never will (the server stops, the model goes away).
class QueuedJob {
public:
    virtual ~QueuedJob() = default;
    virtual void run(llm::LoadedModel& model) = 0;
    virtual void drop() = 0;
};

}  // namespace server
