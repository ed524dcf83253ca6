// The shared compute threads: workers at the caller's priority, turns within a priority, and
// the language model and the sentence encoder asked at the same time on one pool, on the small
// generated model and encoder, giving what each gives alone.
#include "llm/kernels/SharedThreadPool.h"
#include "llm/encoder/SentenceEncoder.h"
#include "llm/kernels/ThreadPool.h"
#include "llm/model/LlamaModel.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Changes only the calling thread, as pid 0 means on Linux, so the tests call it on short-lived
// threads and the main thread keeps its normal policy. A failed ASSERT returns from this function
// alone; the caller's body goes on.
void becomeIdle()
{
    // SCHED_IDLE accepts no static priority but 0, which the empty braces give.
    const sched_param none{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &none), 0);
}

// The scheduling policy each thread of a leased pool reports from inside a job; -1 where a
// thread got no part of it.
std::vector<int> policiesInside(llm::SharedThreadPool& threads)
{
    // Held until the function returns, so the pool stays this caller's through the whole loop.
    const llm::SharedThreadPool::Lease lease = threads.lease();
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(lease.pool().size()));
    for (auto& s : seen)
        s = -1;
    // 4096 pieces of 20 microseconds are about 82 ms of work, some 27 ms for each of three
    // threads. That gives sleeping workers time to wake and take a piece; with empty pieces the
    // caller could finish alone.
    lease.pool().parallelFor(4096, 1, [&](int64_t, int64_t, int thread) {
        seen[static_cast<std::size_t>(thread)] = sched_getscheduler(0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) { }
    });
    std::vector<int> policies;
    for (const auto& s : seen)
        policies.push_back(s);
    return policies;
}

TEST(SharedThreadPool, WorkersRunAtTheCallersPriority)
{
    llm::SharedThreadPool threads(3);
    // One pool serves all three rounds. The last, normal again, shows that workers which ran for
    // an idle caller do not stay idle.
    for (const bool idle : {false, true, false}) {
        std::vector<int> policies;
        std::thread caller([&] {
            if (idle)
                becomeIdle();
            EXPECT_EQ(llm::SharedThreadPool::callerIsIdle(), idle);
            policies = policiesInside(threads);
        });
        caller.join();
        ASSERT_EQ(policies.size(), 3u);
        int workersSeen = 0;
        for (std::size_t t = 0; t < policies.size(); ++t) {
            if (policies[t] == -1)
                continue;
            // Thread 0 is the caller itself, so only higher indices count as workers.
            workersSeen += t > 0;
            EXPECT_EQ(policies[t], idle ? SCHED_IDLE : SCHED_OTHER) << "thread " << t << (idle ? " idle" : " normal");
        }
        // Threads without a piece are skipped above, so without this check a loop run wholly by
        // the caller would pass.
        EXPECT_GT(workersSeen, 0);
    }
}

// The idle thread keeps its lease until every normal caller has been joined. If the two priorities
// shared one turn, the test would hang at those joins rather than fail an expectation.
TEST(SharedThreadPool, CallersOfOnePriorityTakeTurnsAndIdleOnesNeverHoldBackTheOthers)
{
    llm::SharedThreadPool threads(2);
    std::promise<void> idleHolds, idleMayGo;
    std::thread idleCaller([&] {
        becomeIdle();
        const llm::SharedThreadPool::Lease lease = threads.lease();
        // Signalled only once the lease is held, so the normal callers start against a pool
        // already in use.
        idleHolds.set_value();
        idleMayGo.get_future().wait();
    });
    idleHolds.get_future().wait();

    // While the idle caller holds its workers, normal callers get theirs, one after another.
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> normal;
    for (int i = 0; i < 4; ++i) {
        normal.emplace_back([&] {
            const llm::SharedThreadPool::Lease lease = threads.lease();
            most = std::max(most.load(), ++inside);
            // Keeps the lease long enough for a second holder, if one were let in, to raise the
            // count to 2.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Runs before the lease is released at the end of the scope, so the next holder counts
            // up from 0.
            --inside;
            ++done;
        });
    }
    for (std::thread& t : normal)
        t.join();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(most, 1);
    idleMayGo.set_value();
    idleCaller.join();
}

// generate() fills the first three fields and embed() only the last, so two threads can write one
// object without a lock.
struct Results {
    std::vector<float> promptLogits;  // the last prompt position's
    std::vector<int32_t> generated;
    std::vector<float> lastLogits;
    std::vector<std::vector<float>> vectors;
};

// Greedy decoding with a fixed prompt (11, 48, 85, ... before the modulo) and a fresh state per
// call: nothing is random, so two runs can be compared exactly.
void generate(const llm::LlamaModel& model, Results& out)
{
    std::vector<int32_t> prompt;
    for (int i = 0; i < 300; ++i)
        prompt.push_back((i * 37 + 11) % model.config().vocabSize);
    auto state = model.newState();
    std::span<const float> logits = model.forward(*state, prompt);
    // The span is only a view, so the values are copied before the loop moves on to later passes.
    out.promptLogits.assign(logits.begin(), logits.end());
    for (int i = 0; i < 24; ++i) {
        const int32_t next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        out.generated.push_back(next);
        logits = model.forwardOne(*state, next);
    }
    // The logits after the 24th generated token, which choose no further token.
    out.lastLogits.assign(logits.begin(), logits.end());
}

const std::vector<std::string> kTexts = {
    "What does the licence say about distributing modified copies?",
    std::string(600, 'x') + " a text longer than the encoder reads",
    "Façade, naïve café: accents and numbers 3.14159 and 2,718",
    "int main() { return 0; }",
};

// Eight rounds of four texts give 32 vectors in a fixed order, so results compare index by index.
void embed(const llm::SentenceEncoder& encoder, Results& out)
{
    for (int round = 0; round < 8; ++round)
        for (const std::string& text : kTexts)
            out.vectors.push_back(encoder.embed(text));
}

TEST(SharedThreadPool, AnEmbeddingAndAGenerationAskedAtOnceBothCompleteAsAlone)
{
    auto threads = std::make_shared<llm::SharedThreadPool>(2);
    const auto model = llm::LlamaModel::load(fs::path(ONDREL_LLM_TINY_MODEL), threads);
    const auto encoder = llm::SentenceEncoder::load(fs::path(ONDREL_LLM_TEST_MODELS) / "encoder-mean", threads);
    // The baseline: one after the other on this thread, with nothing else asking for the pool.
    Results alone;
    generate(*model, alone);
    embed(*encoder, alone);

    // The embedding from a thread of normal priority (a question) and from one at the lowest
    // (a document's chunks), each while a reply is generated.
    for (const bool idleEmbedding : {false, true}) {
        Results atOnce;
        std::promise<void> start;
        std::shared_future<void> go = start.get_future().share();
        std::thread generating([&] {
            go.wait();
            generate(*model, atOnce);
        });
        std::thread embedding([&] {
            // Done before the first embedding, so every lease it leads to is asked for at idle
            // priority.
            if (idleEmbedding)
                becomeIdle();
            go.wait();
            embed(*encoder, atOnce);
        });
        // Releases both threads together, once each has been created.
        start.set_value();
        generating.join();
        embedding.join();
        // Exact equality, with no tolerance: sharing the pool may not change even the rounding.
        EXPECT_EQ(atOnce.promptLogits, alone.promptLogits) << idleEmbedding;
        EXPECT_EQ(atOnce.generated, alone.generated) << idleEmbedding;
        EXPECT_EQ(atOnce.lastLogits, alone.lastLogits) << idleEmbedding;
        EXPECT_EQ(atOnce.vectors, alone.vectors) << idleEmbedding;
    }
}

}  // namespace
