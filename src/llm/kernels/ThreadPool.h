#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace llm {

// A fixed set of worker threads that stay alive (and spin briefly before sleeping)
// between jobs, so the hundreds of parallel steps of one token cost little to start.
// run() executes a job on every thread, the calling one included, and returns when all
// are done; it allocates nothing. One job at a time: the owner serialises its calls.
class ThreadPool {
public:
    // threads = total threads including the caller; <= 0: one per core.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls job(thread index, thread count) on every thread.
    template <typename F>
    void run(F&& job)
    {
        runRaw(&job, [](void* f, int i, int n) { (*static_cast<F*>(f))(i, n); });
    }

    // Calls body(begin, end) over [0, count) in chunks of `chunk`, handed out to the
    // threads as they become free (robust when cores are shared with other programs).
    template <typename F>
    void parallelFor(int64_t count, int64_t chunk, F&& body)
    {
        if (count <= chunk || size() == 1) {
            if (count > 0)
                body(int64_t(0), count);
            return;
        }
        std::atomic<int64_t> next{0};
        run([&](int, int) {
            for (;;) {
                int64_t b = next.fetch_add(chunk, std::memory_order_relaxed);
                if (b >= count)
                    break;
                body(b, b + chunk < count ? b + chunk : count);
            }
        });
    }

private:
    using Call = void (*)(void*, int, int);
    void runRaw(void* job, Call call);
    void workerLoop(int index);

    std::vector<std::thread> workers_;
    std::atomic<uint32_t> generation_{0};  // bumped once per job; workers sleep on it (futex)
    std::atomic<int> sleepers_{0};         // workers asleep or about to be
    std::atomic<int> pending_{0};
    std::atomic<bool> stop_{false};
    void* job_ = nullptr;
    Call call_ = nullptr;
};

}  // namespace llm
