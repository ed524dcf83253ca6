#include "llm/kernels/ThreadPool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LLM_PAUSE() _mm_pause()
#else
#define LLM_PAUSE() ((void)0)
#endif

namespace llm {
namespace {

// How long an idle thread spins before it sleeps: long enough to cover the gap between
// two steps of a token, short enough not to burn a shared core between replies.
constexpr auto kSpin = std::chrono::microseconds(2000);

// The kernel compares the word with `expected` and sleeps only if they are equal, so a
// wake-up between our last look and the call is never lost.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

}  // namespace

ThreadPool::ThreadPool(int threads)
{
    if (threads <= 0)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0)
        threads = 1;
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    stop_.store(true);
    generation_.fetch_add(1);
    futexWakeAll(generation_);
    for (auto& t : workers_)
        t.join();
}

void ThreadPool::runRaw(void* job, Call call)
{
    if (workers_.empty()) {
        call(job, 0, 1);
        return;
    }
    job_ = job;
    call_ = call;
    pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    // seq_cst: either a worker about to sleep sees the new generation, or we see it asleep
    generation_.fetch_add(1);
    if (sleepers_.load() > 0)
        futexWakeAll(generation_);
    call(job, 0, size());
    for (int spins = 1; pending_.load(std::memory_order_acquire) != 0; ++spins) {
        LLM_PAUSE();
        if (spins % 4096 == 0)
            std::this_thread::yield();  // a worker may have lost its core to another program
    }
}

void ThreadPool::workerLoop(int index)
{
    uint32_t seen = 0;  // the generation at construction: a job posted before this thread ran is not missed
    for (;;) {
        auto start = std::chrono::steady_clock::now();
        int spins = 0;
        uint32_t g;
        while ((g = generation_.load(std::memory_order_acquire)) == seen) {
            LLM_PAUSE();
            if (++spins % 1024 == 0 && std::chrono::steady_clock::now() - start > kSpin) {
                sleepers_.fetch_add(1);
                if (generation_.load() == seen)
                    futexWait(generation_, seen);
                sleepers_.fetch_sub(1);
            }
        }
        seen = g;
        if (stop_.load())
            return;
        call_(job_, index, size());
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}  // namespace llm
