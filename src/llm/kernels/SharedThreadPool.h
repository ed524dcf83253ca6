#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace llm {

class ThreadPool;

// The compute threads of the process, shared by every model it runs (the language model and
// the sentence encoder): a caller leases the pool for one pass (a step of a prompt, a generated
// token, an embedding), and callers take turns in the order they asked, so two requests at the
// same time both complete, neither caller can starve the other, and no more threads compute at
// once than the pool has.
//
// A caller running at the lowest OS priority (SCHED_IDLE on Linux: background embedding) is
// served by a second set of workers of that priority, made on first use, with turns of its
// own: such work never holds back a caller of normal priority, which would otherwise wait for
// threads that the OS runs only when no other thread wants the cores. (A worker cannot lower
// its priority for one job and raise it again without privileges.) Both sets have the size of
// the pool. A thread that holds a lease must not ask for another.
class SharedThreadPool {
public:
    // threads = total threads including the caller; <= 0: defaultThreadCount().
    explicit SharedThreadPool(int threads);
    ~SharedThreadPool();
    SharedThreadPool(const SharedThreadPool&) = delete;
    SharedThreadPool& operator=(const SharedThreadPool&) = delete;

    int size() const { return threads_; }

    struct Turns {
        std::mutex mutex;
        std::condition_variable next;
        uint64_t issued = 0;
        uint64_t serving = 0;
    };

    // The workers for one pass; the next caller's turn comes when it is destroyed.
    class Lease {
    public:
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ThreadPool& pool() const { return pool_; }

    private:
        friend class SharedThreadPool;
        Lease(Turns& turns, ThreadPool& pool)
            : turns_(turns)
            , pool_(pool)
        { }
        Turns& turns_;
        ThreadPool& pool_;
    };
    // Waits for the caller's turn among the callers of its priority; the workers have the
    // calling thread's priority.
    Lease lease();

    // The calling thread runs at the lowest priority (SCHED_IDLE).
    static bool callerIsIdle();

private:
    int threads_;
    std::unique_ptr<ThreadPool> normal_;
    std::unique_ptr<ThreadPool> idle_;  // made on the first idle caller's turn
    Turns normalTurns_, idleTurns_;
};

}  // namespace llm
