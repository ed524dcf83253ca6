// A job that gives way to every other (ModelContainer::performYielding).
#include "llm/generation/ModelContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

namespace {

const std::filesystem::path kModel = ONDREL_LLM_TINY_MODEL;

using namespace std::chrono_literals;

// Its flag is set when a job is queued while it runs or while it waits, never by jobs queued
// before it, and a job queued before it still runs first.
TEST(ModelContainer, AYieldingJobIsToldWhenAnotherJobIsQueued)
{
    auto container = llm::loadModelContainer(kModel, 1);
    std::atomic<bool> started{false};
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto ran = container->performYielding(running, [&](llm::LoadedModel&) {
        started = true;
        for (int i = 0; i < 2000 && !running->load(); ++i)
            std::this_thread::sleep_for(1ms);
        return running->load();
    });
    while (!started)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(running->load());

    auto waiting = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> order{0};
    // The job before it holds the model's thread until the last one is queued, so the yielding
    // job is still waiting then, however the threads are scheduled.
    std::promise<void> lastQueued;
    auto before = container->perform([&, queuedLast = lastQueued.get_future()](llm::LoadedModel&) mutable {
        queuedLast.wait();
        return ++order;
    });
    auto queued = container->performYielding(waiting, [&](llm::LoadedModel&) { return ++order; });
    EXPECT_TRUE(ran.get()) << "the running job was not told";
    EXPECT_FALSE(waiting->load()) << "a job queued before the yielding one told it";
    auto after = container->perform([&](llm::LoadedModel&) { return ++order; });
    lastQueued.set_value();
    EXPECT_TRUE(waiting->load());
    EXPECT_EQ(before.get(), 1);
    EXPECT_EQ(queued.get(), 2);
    EXPECT_EQ(after.get(), 3);
}

}  // namespace
