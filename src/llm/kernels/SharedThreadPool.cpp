/*
 * Hands out the pools by ticket: lease() draws a number and waits until it is served, and the
 * lease's destructor serves the next. Normal and idle callers have separate counters.
 */
#include "llm/kernels/SharedThreadPool.h"

#include "llm/kernels/CpuBudget.h"
#include "llm/kernels/ThreadPool.h"

#include <sched.h>

#include <algorithm>

namespace llm {

namespace {

void pass(SharedThreadPool::Turns& turns)
{
    {
        const std::lock_guard<std::mutex> lock(turns.mutex);
        ++turns.serving;
    }
    // Wakes all waiters because each waits for its own ticket; a single wake-up could reach the
    // wrong one.
    turns.next.notify_all();
}

}  // namespace

SharedThreadPool::SharedThreadPool(int threads)
    : threads_(threads > 0 ? threads : std::max(1, defaultThreadCount()))
    , normal_(std::make_unique<ThreadPool>(threads_))
{ }

SharedThreadPool::~SharedThreadPool() = default;

bool SharedThreadPool::callerIsIdle()
{
#ifdef SCHED_IDLE
    return sched_getscheduler(0) == SCHED_IDLE;
#else
    return false;
#endif
}

SharedThreadPool::Lease SharedThreadPool::lease()
{
    const bool idle = callerIsIdle();
    Turns& turns = idle ? idleTurns_ : normalTurns_;
    std::unique_lock<std::mutex> lock(turns.mutex);
    const uint64_t ticket = turns.issued++;
    turns.next.wait(lock, [&] { return turns.serving == ticket; });
    if (!idle)
        return Lease(turns, *normal_);
    if (!idle_) {
        try {
            idle_ = std::make_unique<ThreadPool>(threads_, ThreadPool::Priority::Idle);
        } catch (...) {
            // pass() locks the same mutex, so it is released first. Without passing the turn on,
            // later idle callers would wait forever; the next one tries again.
            lock.unlock();
            pass(turns);
            throw;
        }
    }
    return Lease(turns, *idle_);
}

SharedThreadPool::Lease::~Lease()
{
    pass(turns_);
}

}  // namespace llm
