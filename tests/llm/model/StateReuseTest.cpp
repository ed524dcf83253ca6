// A prompt read on top of a kept state: the positions it shares with what the state has
// read are not run again, and the logits of every position that is run are bit for bit
// those of a fresh run, however the two runs cut the prompt into 512-token steps and
// wherever in a cache block the kept prefix ends, and whichever threads read the prefix.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "llm/Error.h"
#include "llm/kernels/KernelTable.h"
#include "llm/kernels/ThreadPool.h"
#include "llm/model/KvCache.h"
#include "llm/model/LlamaModel.h"
#include "model/RandomTokens.h"

namespace {

const std::filesystem::path kModels = ONDREL_LLM_TEST_MODELS;

// The first `shared` tokens of `base`, then fresh ones up to `length`.
std::vector<int32_t> branch(const std::vector<int32_t>& base, std::size_t shared, std::size_t length, int vocab)
{
    std::vector<int32_t> ids(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(shared, length)));
    const auto rest = randomTokens(length - ids.size(), vocab, 77);
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

// Number of rows of two [rows x vocab] logit tables that differ in any bit.
std::size_t differingRows(const float* a, const float* b, std::size_t rows, std::size_t vocab)
{
    std::size_t differ = 0;
    for (std::size_t r = 0; r < rows; ++r)
        differ += std::memcmp(a + r * vocab, b + r * vocab, vocab * sizeof(float)) != 0;
    return differ;
}

struct Case {
    const char* name;
    std::size_t first;  // tokens the state reads first
    std::size_t generated;  // then tokens appended one at a time, as a reply is
    std::size_t shared;  // leading tokens of the first input the second one repeats
    std::size_t second;  // length of the second input
    std::size_t kept;  // positions the second run keeps
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case kCases[] = {
    // the kept prefix ends inside the second cache block; the rest runs as one step,
    // where a fresh run cuts it at 512
    {"PrefixInsideABlockRestAcrossAStepBoundary", 400, 0, 300, 700, 300},
    // the rest is longer than a step: both runs take two steps, cut at different places
    {"RestLongerThanAStep", 200, 0, 100, 800, 100},
    // the kept prefix ends exactly at a block's end
    {"PrefixEndsAtABlockEnd", 300, 0, 256, 400, 256},
    // the second input is the first one again: only its last token runs, alone in a step
    {"WholeInputCached", 530, 0, 530, 530, 529},
    // the second input is shorter than what was read: the state is cut back
    {"ShorterInput", 600, 0, 600, 513, 512},
    // nothing in common
    {"NothingShared", 300, 0, 0, 300, 0},
    // tokens appended one at a time are read again even when the next input repeats them
    {"GeneratedTokensAreReadAgain", 300, 20, 320, 500, 300},
};

class StateReuse : public ::testing::TestWithParam<Case> { };

TEST_P(StateReuse, LogitsOfEveryNewPositionEqualAFreshRun)
{
    const Case& c = GetParam();
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    for (const char* shape : {"gqa3-hd64-tied-plain", "mha-hd64-untied-scaled"}) {
        SCOPED_TRACE(shape);
        auto model = llm::LlamaModel::load(kModels / shape, 2);
        const int vocab = model->config().vocabSize;
        auto first = randomTokens(c.first, vocab, 5);
        auto state = model->newState();
        model->forward(*state, first);
        for (std::size_t i = 0; i < c.generated; ++i) {
            first.push_back(static_cast<int32_t>((i * 31 + 7) % vocab));
            model->forwardOne(*state, first.back());
        }
        const auto input = branch(first, c.shared, c.second, vocab);

        ASSERT_EQ(state->keepCommonPrefix(input), c.kept);
        EXPECT_EQ(state->position(), c.kept);
        const std::vector<int32_t> rest(input.begin() + static_cast<std::ptrdiff_t>(c.kept), input.end());
        const auto reused = model->forwardAll(*state, rest);
        EXPECT_EQ(state->position(), input.size());
        EXPECT_EQ(state->reusablePositions(), input.size());

        auto freshState = model->newState();
        const auto fresh = model->forwardAll(*freshState, input);
        const float* freshRest = fresh.data() + c.kept * static_cast<std::size_t>(vocab);
        EXPECT_EQ(differingRows(reused.data(), freshRest, rest.size(), vocab), 0u) << "of " << rest.size();

        // and the state read that way serves a third input as well as a fresh one does
        const auto third = branch(input, input.size() - 40, input.size() + 10, vocab);
        const std::size_t keptAgain = state->keepCommonPrefix(third);
        ASSERT_EQ(keptAgain, input.size() - 40);
        const std::vector<int32_t> rest3(third.begin() + static_cast<std::ptrdiff_t>(keptAgain), third.end());
        const auto again = model->forwardAll(*state, rest3);
        freshState->reset();
        const auto fresh3 = model->forwardAll(*freshState, third);
        EXPECT_EQ(differingRows(again.data(), fresh3.data() + keptAgain * vocab, rest3.size(), vocab), 0u);
    }
}

// The threads share each product's rows in pieces that depend on timing and on how many
// there are; every row must come out the same whoever computes it, or kept states would
// not match a fresh run.
TEST(ThreadCount, LogitsDoNotDependOnHowTheRowsAreShared)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    const auto run = [](int threads) {
        auto model = llm::LlamaModel::load(kModels / "mha-hd64-untied-scaled", threads);
        const int vocab = model->config().vocabSize;
        auto state = model->newState();
        auto logits = model->forwardAll(*state, randomTokens(300, vocab, 11));
        for (int32_t token : {5, 17, 3}) {
            const auto one = model->forwardOne(*state, token);
            logits.insert(logits.end(), one.begin(), one.end());
        }
        return std::pair(logits, vocab);
    };
    const auto [alone, vocab] = run(1);
    for (int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        for (int rep = 0; rep < 3; ++rep) {
            const auto shared = run(threads).first;
            ASSERT_EQ(shared.size(), alone.size());
            EXPECT_EQ(differingRows(shared.data(), alone.data(), alone.size() / vocab, vocab), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StateReuse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A state written out run by run and read back into a new state continues exactly as the
// original: the walk over a partial last block keeps the transposed keys in place.
TEST(StateRuns, ReadBackStateContinuesLikeTheOriginal)
{
    auto model = llm::LlamaModel::load(kModels / "gqa3-hd128-tied-scaled", 2);
    const int vocab = model->config().vocabSize;
    for (std::size_t length : {std::size_t{100}, std::size_t{256}, std::size_t{300}}) {
        SCOPED_TRACE(length);
        const auto tokens = randomTokens(length + 30, vocab, 9);
        auto state = model->newState();
        model->forward(*state, std::span(tokens).first(length));
        model->forwardOne(*state, 3);  // not reusable: not written out

        std::vector<uint16_t> halves;
        state->forEachRun(length,
                          [&](const uint16_t* run, std::size_t n) { halves.insert(halves.end(), run, run + n); });
        ASSERT_EQ(halves.size(), state->halvesFor(length));

        auto copy = model->newState();
        model->forwardOne(*copy, 1);  // something to overwrite
        std::size_t at = 0;
        copy->restore(std::span(tokens).first(length), [&](uint16_t* run, std::size_t n) {
            std::memcpy(run, halves.data() + at, n * sizeof(uint16_t));
            at += n;
        });
        ASSERT_EQ(at, halves.size());
        ASSERT_EQ(copy->position(), length);

        const auto rest = std::span(tokens).subspan(length);
        state->truncate(length);
        const auto expected = model->forwardAll(*state, rest);
        const auto got = model->forwardAll(*copy, rest);
        EXPECT_EQ(differingRows(got.data(), expected.data(), rest.size(), vocab), 0u);
    }
}

// A prompt read ahead by the lowest-priority threads leaves keys and values that a later
// prompt continues from exactly as from a fresh run; a cancelled read keeps the steps it
// finished, as a cancelled forward does.
TEST(LowestPriority, ReadAheadContinuesLikeAFreshRunAndStopsWhenCancelled)
{
    auto model = llm::LlamaModel::load(kModels / "gqa3-hd64-tied-plain", 2);
    const int vocab = model->config().vocabSize;
    const auto tokens = randomTokens(700, vocab, 21);
    const auto head = std::span(tokens).first(600);
    const auto rest = std::span(tokens).subspan(600);

    auto ahead = model->newState();
    model->forwardAtLowestPriority(*ahead, head);
    ASSERT_EQ(ahead->reusablePositions(), head.size());
    const auto continued = model->forwardAll(*ahead, rest);
    auto fresh = model->newState();
    const auto whole = model->forwardAll(*fresh, tokens);
    EXPECT_EQ(differingRows(continued.data(), whole.data() + head.size() * vocab, rest.size(), vocab), 0u);
    // and the model's own threads still serve the next pass
    EXPECT_EQ(model->threadCount(), 2);

    std::atomic<bool> cancel{true};
    auto stopped = model->newState();
    stopped->setCancelFlag(&cancel);
    EXPECT_THROW(model->forwardAtLowestPriority(*stopped, head), llm::Cancelled);
    EXPECT_EQ(stopped->position(), 0u);
}

// Every thread of a lowest-priority pool but the caller runs under SCHED_IDLE (or, where
// that is refused, at nice 19); the caller keeps its own priority.
TEST(LowestPriority, PoolWorkersRunAtTheLowestPriority)
{
    llm::ThreadPool pool(3, llm::ThreadPool::Priority::Idle);
    std::mutex mutex;
    std::map<pid_t, std::pair<int, int>> seen;  // thread id: policy, nice
    const pid_t caller = ::gettid();
    for (int rep = 0; rep < 200 && seen.size() < 3; ++rep)
        pool.parallelFor(64, 1, [&](int64_t, int64_t) {
            const pid_t self = ::gettid();
            const int policy = sched_getscheduler(0);
            const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
            std::lock_guard lock(mutex);
            seen[self] = {policy, nice};
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
    ASSERT_GE(seen.size(), 2u) << "no worker took part";
    for (const auto& [thread, what] : seen) {
        if (thread == caller) {
            EXPECT_NE(what.first, SCHED_IDLE);
            continue;
        }
        EXPECT_TRUE(what.first == SCHED_IDLE || what.second == 19) << "policy " << what.first << " nice " << what.second;
    }
}

}  // namespace
