#include "llm/kernels/ThreadPool.h"

#include "llm/kernels/CpuBudget.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

bool isNewJob(uint32_t state, uint32_t last)
{
    return (state & 1u) && state != last;
}

uint64_t span(int64_t begin, int64_t end)
{
    return static_cast<uint64_t>(begin) << 32 | static_cast<uint64_t>(end);
}

int64_t spanBegin(uint64_t s)
{
    return static_cast<int64_t>(s >> 32);
}

int64_t spanEnd(uint64_t s)
{
    return static_cast<int64_t>(s & 0xffffffffu);
}

int64_t spanLeft(uint64_t s)
{
    return spanEnd(s) - spanBegin(s);
}

// What one claim or one theft takes: half of what is left, rounded up.
int64_t halfLeft(uint64_t s)
{
    return (spanLeft(s) + 1) / 2;
}

}  // namespace

void ThreadPool::lowerThisThreadsPriority()
{
    const sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    // PRIO_PROCESS with a thread id names that one thread on Linux
    setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

ThreadPool::ThreadPool(int threads, Priority priority)
{
    if (threads <= 0)
        threads = defaultThreadCount();
    if (threads <= 0)
        threads = 1;
    ranges_ = std::make_unique<Range[]>(static_cast<std::size_t>(threads));
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this, i, priority] { workerLoop(i, priority); });
}

ThreadPool::~ThreadPool()
{
    stop_.store(true);
    state_.fetch_add(2);
    futexWakeAll(state_);
    for (auto& t : workers_)
        t.join();
}

void ThreadPool::work(int thread)
{
    for (;;) {
        const int64_t c = next_.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks_)
            return;
        const int64_t b = c * chunk_;
        call_(job_, b, std::min(count_, b + chunk_), thread);
        done_.fetch_add(1, std::memory_order_release);
    }
}

void ThreadPool::runRaw(void* job, int64_t count, int64_t chunk, Call call)
{
    job_ = job;
    call_ = call;
    count_ = count;
    chunk_ = chunk;
    chunks_ = (count + chunk - 1) / chunk;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    // open the job (seq_cst: a worker about to sleep either sees it or is seen asleep)
    state_.fetch_add(1);
    if (sleepers_.load() > 0)
        futexWakeAll(state_);
    work(0);
    for (int spins = 1; done_.load(std::memory_order_acquire) != chunks_; ++spins) {
        LLM_PAUSE();
        if (spins % 4096 == 0)
            std::this_thread::yield();  // the worker holding the last chunk may have lost its core
    }
    // close it, and wait for the workers still looking at it to leave
    state_.fetch_add(1);
    for (int spins = 1; active_.load() != 0; ++spins) {
        LLM_PAUSE();
        if (spins % 4096 == 0)
            std::this_thread::yield();
    }
}

void ThreadPool::runRanges(void* job, int64_t count, Call call)
{
    const int n = size();
    for (int i = 0; i < n; ++i)
        ranges_[i].span.store(span(count * i / n, count * (i + 1) / n), std::memory_order_relaxed);
    struct Walk {
        ThreadPool* pool;
        void* job;
        Call call;
    } walk{this, job, call};
    // Range i is walked by whichever thread claims chunk i: a late worker finds its range
    // taken by the others and leaves.
    runRaw(&walk, n, 1, [](void* w, int64_t b, int64_t e, int thread) {
        const Walk& k = *static_cast<const Walk*>(w);
        for (int64_t c = b; c < e; ++c)
            k.pool->walkRange(static_cast<int>(c), thread, k.job, k.call);
    });
}

// A span (begin, end) in a range means: these indices are still to do, and only a
// compare-and-swap on that range may take them. A range's begin only grows and its end only
// shrinks while it holds them, and indices taken are never handed back, so an equal span
// always means the same indices left.
void ThreadPool::walkRange(int own, int thread, void* job, Call call)
{
    std::atomic<uint64_t>& mine = ranges_[own].span;
    for (;;) {
        uint64_t s = mine.load();
        while (spanLeft(s) > 0) {
            const int64_t b = spanBegin(s), e = spanEnd(s), take = halfLeft(s);
            if (mine.compare_exchange_weak(s, span(b + take, e))) {
                call(job, b, b + take, thread);
                s = mine.load();
            }
        }
        // Ours is done: take the back half of the largest range left into ours.
        int victim = -1;
        int64_t most = 0;
        for (int i = 0; i < size(); ++i) {
            const int64_t left = spanLeft(ranges_[i].span.load());
            if (i != own && left > most) {
                most = left;
                victim = i;
            }
        }
        if (victim < 0)
            return;
        std::atomic<uint64_t>& theirs = ranges_[victim].span;
        uint64_t v = theirs.load();
        while (spanLeft(v) > 0) {
            const int64_t b = spanBegin(v), e = spanEnd(v), take = halfLeft(v);
            if (theirs.compare_exchange_weak(v, span(b, e - take))) {
                // ours is empty, and no thread takes from an empty range
                mine.store(span(e - take, e));
                break;
            }
        }
    }
}

void ThreadPool::workerLoop(int index, Priority priority)
{
    if (priority == Priority::Idle)
        lowerThisThreadsPriority();
    uint32_t last = 0;
    for (;;) {
        auto start = std::chrono::steady_clock::now();
        int spins = 0;
        while (!isNewJob(state_.load(std::memory_order_acquire), last)) {
            if (stop_.load(std::memory_order_relaxed))
                return;
            LLM_PAUSE();
            if (++spins % 1024 == 0 && std::chrono::steady_clock::now() - start > kSpin) {
                sleepers_.fetch_add(1);
                const uint32_t s = state_.load();
                if (!isNewJob(s, last) && !stop_.load())
                    futexWait(state_, s);
                sleepers_.fetch_sub(1);
            }
        }
        // Announce ourselves before looking at the job: the owner changes it only while no
        // worker is active, and closes it before it waits for that.
        active_.fetch_add(1);
        const uint32_t s = state_.load();
        if (isNewJob(s, last)) {
            last = s;
            work(index);
        }
        active_.fetch_sub(1);
    }
}

}  // namespace llm
