#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace llm {

// A fixed set of worker threads that stay alive (and spin briefly before sleeping)
// between jobs, so the hundreds of parallel steps of one token cost little to start.
// A job is a range cut into chunks that the threads claim one by one (parallelFor), or into
// one range per thread that the others take over when it is done (parallelRanges); the
// calling thread works too, and the job ends when every index is done, whether or not every
// worker got to it: a worker that lost its core to another program holds nothing up.
// Allocates nothing per job. One job at a time: the owner serialises its calls.
class ThreadPool {
public:
    // threads = total threads including the caller; <= 0: defaultThreadCount() (one per
    // physical core this process may use, or ONDREL_THREADS).
    // Idle: the workers run at the lowest OS priority (SCHED_IDLE), for background work.
    enum class Priority { Normal, Idle };
    explicit ThreadPool(int threads, Priority priority = Priority::Normal);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Puts the calling thread at the lowest priority the system has, for work that must
    // never take a core from anything else: SCHED_IDLE, and nice 19 besides (which is what
    // remains where SCHED_IDLE is refused). A process without CAP_SYS_NICE cannot raise a
    // thread's priority again, so only threads that stay in the background call this.
    static void lowerThisThreadsPriority();

    // Calls body(begin, end) or body(begin, end, thread) over [0, count) in chunks of
    // `chunk`; thread is in [0, size()) and no two calls with the same thread overlap.
    template <typename F>
    void parallelFor(int64_t count, int64_t chunk, F&& body)
    {
        using Body = std::remove_reference_t<F>;
        if (count <= 0)
            return;
        if (chunk < 1)
            chunk = 1;
        if (count <= chunk || workers_.empty()) {
            invoke(body, 0, count, 0);
            return;
        }
        runRaw(const_cast<void*>(static_cast<const void*>(&body)), count, chunk,
               [](void* f, int64_t b, int64_t e, int thread) { invoke(*static_cast<Body*>(f), b, e, thread); });
    }

    // Calls body(begin, end) or body(begin, end, thread) over [0, count) (count < 2^31), each
    // thread walking a range of its own: [0, count) is cut into one range per thread, a
    // thread takes from the front of its range half of what is left of it at a time, and a
    // thread whose range is done takes the back half of the largest range left. So a thread's
    // calls follow one another through memory, as one stream, and the threads still finish
    // together; one slowed by a busy core holds back at most half of its range.
    template <typename F>
    void parallelRanges(int64_t count, F&& body)
    {
        using Body = std::remove_reference_t<F>;
        if (count <= 0)
            return;
        if (count == 1 || workers_.empty()) {
            invoke(body, 0, count, 0);
            return;
        }
        runRanges(const_cast<void*>(static_cast<const void*>(&body)), count,
                  [](void* f, int64_t b, int64_t e, int thread) { invoke(*static_cast<Body*>(f), b, e, thread); });
    }

private:
    using Call = void (*)(void*, int64_t, int64_t, int);

    template <typename G>
    static void invoke(G& body, int64_t b, int64_t e, int thread)
    {
        if constexpr (std::is_invocable_v<G&, int64_t, int64_t, int>)
            body(b, e, thread);
        else
            body(b, e);
    }

    void runRaw(void* job, int64_t count, int64_t chunk, Call call);
    void runRanges(void* job, int64_t count, Call call);
    void walkRange(int own, int thread, void* job, Call call);
    void work(int thread);
    void workerLoop(int index, Priority priority);

    std::vector<std::thread> workers_;
    // The job, written by the owner only while no worker is inside one.
    void* job_ = nullptr;
    Call call_ = nullptr;
    int64_t count_ = 0;
    int64_t chunk_ = 0;
    int64_t chunks_ = 0;
    std::atomic<int64_t> next_{0};  // next chunk to claim
    std::atomic<int64_t> done_{0};  // chunks finished
    std::atomic<uint32_t> state_{0};  // 2 * job number + 1 while the job is open; workers sleep on it
    std::atomic<int> active_{0};  // workers that may be looking at the job
    std::atomic<int> sleepers_{0};  // workers asleep or about to be
    std::atomic<bool> stop_{false};
    // parallelRanges' ranges, one per thread, each on a cache line of its own: the first
    // index in the high half, the end in the low half, so that a claim or a theft is one
    // compare-and-swap.
    struct alignas(64) Range {
        std::atomic<uint64_t> span{0};
    };
    std::unique_ptr<Range[]> ranges_;
};

}  // namespace llm
