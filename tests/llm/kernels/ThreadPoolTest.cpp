// The runtime's thread pool: every index of a loop is run once, whatever the thread count, and a
// thread held up in its range has the rest of it taken over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "llm/kernels/ThreadPool.h"

namespace {

TEST(ThreadPool, ParallelForCoversEveryIndexOnce)
{
    for (int threads : {1, 2, 3}) {
        llm::ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (int64_t count : {0, 1, 5, 1000, 4097}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
            for (int rep = 0; rep < 50; ++rep)
                pool.parallelFor(count, 7, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i)
                        hits[i].fetch_add(1);
                });
            for (int64_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 50) << "threads " << threads << " index " << i;
        }
    }
}

TEST(ThreadPool, ParallelRangesCoverEveryIndexOnce)
{
    for (int threads : {1, 2, 3, 4}) {
        llm::ThreadPool pool(threads);
        for (int64_t count : {0, 1, 2, 5, 1000, 4097}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
            for (int rep = 0; rep < 50; ++rep)
                pool.parallelRanges(count, [&](int64_t b, int64_t e, int thread) {
                    ASSERT_LT(b, e);
                    ASSERT_GE(thread, 0);
                    ASSERT_LT(thread, threads);
                    for (int64_t i = b; i < e; ++i)
                        hits[i].fetch_add(1);
                });
            for (int64_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 50) << "threads " << threads << " index " << i;
        }
    }
}

// A thread held up in its first piece keeps only that piece: the other takes the rest of
// its range, and walks its own front to back.
TEST(ThreadPool, ParallelRangesTakeOverAHeldUpThreadsRange)
{
    llm::ThreadPool pool(2);
    constexpr int64_t kCount = 1000;
    std::atomic<bool> workerStarted{false};
    std::vector<int> owner(kCount, -1);
    std::vector<std::pair<int64_t, int64_t>> callerCalls;
    pool.parallelRanges(kCount, [&](int64_t b, int64_t e, int thread) {
        if (thread == 0) {
            if (callerCalls.empty()) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!workerStarted.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
            callerCalls.emplace_back(b, e);
        } else if (!workerStarted.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (int64_t i = b; i < e; ++i)
            owner[i] = thread;
    });
    ASSERT_TRUE(workerStarted.load()) << "the worker never ran";
    const auto worker = std::count(owner.begin(), owner.end(), 1);
    const auto caller = std::count(owner.begin(), owner.end(), 0);
    EXPECT_EQ(worker + caller, kCount);
    // the worker's first piece is half its range, a quarter of the whole
    EXPECT_EQ(worker, kCount / 4);
    // the caller's own range came first, in order, from index 0
    ASSERT_FALSE(callerCalls.empty());
    EXPECT_EQ(callerCalls.front().first, 0);
    for (std::size_t i = 1; i < callerCalls.size() && callerCalls[i].first < kCount / 2; ++i)
        EXPECT_EQ(callerCalls[i].first, callerCalls[i - 1].second);
}

}  // namespace
