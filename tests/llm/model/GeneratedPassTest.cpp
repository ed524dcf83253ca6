// Generated tokens run several to a pass (a sampled token and the tokens drafted after it):
// the logits of each are bit for bit those of a pass of its own, whatever the shape, however
// many share the pass and wherever they fall in the cache's blocks; and a pass's rejected
// tail, dropped, leaves the state as if it had never run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "llm/Error.h"
#include "llm/kernels/KernelTable.h"
#include "llm/model/KvCache.h"
#include "llm/model/LlamaModel.h"
#include "model/RandomTokens.h"

namespace {

const std::filesystem::path kModels = ONDREL_LLM_TEST_MODELS;

class GeneratedPass : public testing::TestWithParam<const char*> { };

bool sameBits(std::span<const float> a, std::span<const float> b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_P(GeneratedPass, EveryRowEqualsAPassOfItsOwn)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    auto model = llm::LlamaModel::load(kModels / GetParam(), 2);
    const int vocab = model->config().vocabSize;
    // a prompt that ends a few positions before a cache block's end, so that the passes
    // cross into the next block
    const auto prompt = randomTokens(llm::KvCache::kBlock - 3, vocab, 5);
    const auto generated = randomTokens(40, vocab, 6);

    auto one = model->newState();
    model->forward(*one, prompt);
    std::vector<std::vector<float>> expected;
    for (int32_t token : generated) {
        auto logits = model->forwardOne(*one, token);
        expected.emplace_back(logits.begin(), logits.end());
    }

    for (std::size_t perPass : {2u, 3u, 4u, 5u, 9u, 13u}) {
        SCOPED_TRACE("tokens per pass: " + std::to_string(perPass));
        auto state = model->newState();
        model->forward(*state, prompt);
        for (std::size_t i = 0; i < generated.size(); i += perPass) {
            const std::size_t n = std::min(perPass, generated.size() - i);
            auto logits = model->forwardGenerated(*state, std::span(generated).subspan(i, n));
            ASSERT_EQ(logits.size(), n * static_cast<std::size_t>(vocab));
            for (std::size_t r = 0; r < n; ++r)
                ASSERT_TRUE(sameBits(logits.subspan(r * vocab, vocab), expected[i + r])) << "token " << i + r;
        }
        EXPECT_EQ(state->position(), prompt.size() + generated.size());
    }
}

TEST_P(GeneratedPass, ADroppedTailLeavesNoTrace)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    auto model = llm::LlamaModel::load(kModels / GetParam(), 2);
    const int vocab = model->config().vocabSize;
    const auto prompt = randomTokens(100, vocab, 7);
    const auto kept = randomTokens(12, vocab, 8);
    const auto wrong = randomTokens(6, vocab, 9);

    // each pass: two tokens that stay and six drafted ones that are dropped again
    auto state = model->newState();
    model->forward(*state, prompt);
    for (std::size_t i = 0; i < kept.size(); i += 2) {
        std::vector<int32_t> pass{kept[i], kept[i + 1]};
        pass.insert(pass.end(), wrong.begin(), wrong.end());
        model->forwardGenerated(*state, pass);
        state->truncate(prompt.size() + i + 2);
    }
    auto fresh = model->newState();
    model->forward(*fresh, prompt);
    for (int32_t token : kept)
        model->forwardOne(*fresh, token);
    const auto next = randomTokens(5, vocab, 10);
    for (int32_t token : next) {
        const auto a = model->forwardOne(*state, token);
        const std::vector<float> copy(a.begin(), a.end());
        EXPECT_TRUE(sameBits(copy, model->forwardOne(*fresh, token)));
    }
    EXPECT_EQ(std::vector<int32_t>(state->tokens().begin(), state->tokens().end()),
              std::vector<int32_t>(fresh->tokens().begin(), fresh->tokens().end()));
}

TEST(GeneratedPassLimits, MoreThanAStepIsRefusedAndChangesNothing)
{
    auto model = llm::LlamaModel::load(kModels / "tiny", 1);
    auto state = model->newState();
    model->forward(*state, randomTokens(10, model->config().vocabSize, 11));
    const auto tooMany = randomTokens(llm::LlamaModel::kStepTokens + 1, model->config().vocabSize, 12);
    EXPECT_THROW(model->forwardGenerated(*state, tooMany), llm::Error);
    EXPECT_EQ(state->position(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GeneratedPass,
                         testing::Values("mha-hd64-untied-scaled", "gqa3-hd128-tied-scaled", "gqa3-hd64-tied-plain",
                                         "mha-hd128-untied-plain", "tiny"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace
