// The runtime's logits against the float64 reference, on generated models of several
// shapes, through the prompt path (several 512-token steps), the decode path (one token at
// a time after a prompt) and the command-line tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "llm/Error.h"
#include "llm/kernels/KernelTable.h"
#include "llm/model/LlamaModel.h"
#include "model/RandomTokens.h"
#include "model/ReferenceModel.h"

namespace {

const std::filesystem::path kModels = ONDREL_LLM_TEST_MODELS;
constexpr int kTokens = 600;  // more than one 512-token step

double cosine(const float* a, const std::vector<double>& b)
{
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        ab += a[i] * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += b[i] * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

template <typename T>
std::size_t argmax(const T* v, std::size_t n)
{
    return static_cast<std::size_t>(std::max_element(v, v + n) - v);
}

// Reference logits are slow to compute: once per model and test program.
const std::vector<std::vector<double>>& referenceLogits(const std::string& model, const std::vector<int32_t>& tokens)
{
    static std::map<std::string, std::vector<std::vector<double>>> cache;
    auto it = cache.find(model);
    if (it == cache.end())
        it = cache.emplace(model, reference::Model(kModels / model).logits(tokens)).first;
    return it->second;
}

// Checks rows [0, n) of `logits` ([n][vocab]) against reference rows [first, first + n).
void expectAgreement(const float* logits, const std::vector<std::vector<double>>& ref, std::size_t first, std::size_t n)
{
    const std::size_t vocab = ref[0].size();
    std::size_t sameTop = 0;
    double worst = 1.0;
    std::size_t worstAt = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const float* row = logits + t * vocab;
        const double c = cosine(row, ref[first + t]);
        if (!(c >= worst))
            worst = c, worstAt = first + t;
        sameTop += argmax(row, vocab) == argmax(ref[first + t].data(), vocab);
    }
    EXPECT_GE(worst, 0.999) << "lowest cosine at position " << worstAt;
    EXPECT_GE(static_cast<double>(sameTop), 0.95 * n) << sameTop << " of " << n << " top tokens agree";
}

struct Shape {
    const char* model;  // directory under kModels, written by the test fixture
    const char* what;
};

void PrintTo(const Shape& s, std::ostream* os)
{
    *os << s.model << " (" << s.what << ")";
}

class ModelLogits : public ::testing::TestWithParam<Shape> {
protected:
    std::filesystem::path dir() const { return kModels / GetParam().model; }
};

TEST_P(ModelLogits, PromptInStepsMatchesReferenceAtEveryPosition)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    auto model = llm::LlamaModel::load(dir(), 2);
    const auto tokens = randomTokens(kTokens, model->config().vocabSize, 17);
    const auto& ref = referenceLogits(GetParam().model, tokens);
    auto state = model->newState();
    const std::vector<float> logits = model->forwardAll(*state, tokens);
    ASSERT_EQ(logits.size(), tokens.size() * model->config().vocabSize);
    EXPECT_EQ(state->position(), tokens.size());
    expectAgreement(logits.data(), ref, 0, tokens.size());
}

TEST_P(ModelLogits, DecodingAfterPromptMatchesReference)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    auto model = llm::LlamaModel::load(dir(), 2);
    const int vocab = model->config().vocabSize;
    const auto tokens = randomTokens(kTokens, vocab, 17);
    const auto& ref = referenceLogits(GetParam().model, tokens);
    auto state = model->newState();
    // a prompt of 530 tokens (a full step and a short one), then 30 tokens one by one
    constexpr std::size_t kPrompt = 530, kDecoded = 30;
    std::vector<float> got;
    auto last = model->forward(*state, std::span(tokens).first(kPrompt));
    got.insert(got.end(), last.begin(), last.end());
    for (std::size_t t = kPrompt; t < kPrompt + kDecoded; ++t) {
        last = model->forwardOne(*state, tokens[t]);
        ASSERT_EQ(last.size(), static_cast<std::size_t>(vocab));
        got.insert(got.end(), last.begin(), last.end());
    }
    EXPECT_EQ(state->position(), kPrompt + kDecoded);
    expectAgreement(got.data(), ref, kPrompt - 1, kDecoded + 1);

    // the same state, reset, gives the same logits again
    state->reset();
    const auto again = model->forwardAll(*state, std::span(tokens).first(kPrompt));
    expectAgreement(again.data(), ref, 0, kPrompt);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ModelLogits,
    ::testing::Values(Shape{"mha-hd64-untied-scaled", "GQA 1, head_dim 64, lm_head, llama3 rope scaling, F16 scales"},
                      Shape{"gqa3-hd128-tied-scaled", "GQA 3, head_dim 128, tied, rope scaling, 2 shards"},
                      Shape{"gqa3-hd64-tied-plain", "GQA 3, head_dim 64, tied, plain rope"},
                      Shape{"mha-hd128-untied-plain", "GQA 1, head_dim 128, lm_head, plain rope"}),
    [](const auto& info) {
        std::string name = info.param.model;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// The reference itself must see the rope scaling: with the band of modified frequencies
// inside the tested positions, the scaled and plain frequencies differ.
TEST(ReferenceModel, RopeScalingChangesTheFrequenciesItShould)
{
    const reference::Model scaled(kModels / "mha-hd64-untied-scaled");
    const auto& f = scaled.inverseFrequencies();
    const double theta = scaled.config().theta;
    int slowed = 0, kept = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const double plain = std::pow(theta, -2.0 * i / scaled.config().headDim);
        kept += std::abs(f[i] - plain) < 1e-12 * plain;
        slowed += std::abs(f[i] - plain / scaled.config().factor) < 1e-12 * plain;
    }
    EXPECT_GT(slowed, 0);
    EXPECT_GT(kept, 0);
    EXPECT_LT(slowed + kept, static_cast<int>(f.size()));  // and some blended
}

// The command-line tool writes the same logits, as little-endian float32 [tokens x vocab].
TEST(LogitsCommand, WritesEveryPositionsLogits)
{
    const std::string model = "gqa3-hd64-tied-plain";
    const int vocab = reference::Model(kModels / model).config().vocab;
    const auto tokens = randomTokens(kTokens, vocab, 17);
    const auto& ref = referenceLogits(model, tokens);
    std::string list;
    for (int32_t id : tokens)
        list += std::string(list.empty() ? "" : ",") + std::to_string(id);
    const auto out = std::filesystem::path(::testing::TempDir()) / "core-logits.bin";
    const std::string command = std::string(ONDREL_CLI) + " logits --model " + (kModels / model).string() +
        " --tokens " + list + " --out " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    std::vector<float> logits(tokens.size() * vocab);
    in.read(reinterpret_cast<char*>(logits.data()), static_cast<std::streamsize>(logits.size() * 4));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(logits.size() * 4));
    EXPECT_EQ(in.peek(), EOF);
    expectAgreement(logits.data(), ref, 0, tokens.size());

    const std::string bad = std::string(ONDREL_CLI) + " logits --model " + (kModels / model).string() +
        " --tokens 1,x,3 --out " + out.string() + " 2>/dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
}

// A kernel table forced through the environment that cannot be used stops the run with the
// reason, instead of running on another table.
TEST(LogitsCommand, RefusesAKernelTableItCannotUse)
{
    const auto err = std::filesystem::path(::testing::TempDir()) / "core-kernels.err";
    const std::string command = "ONDREL_KERNELS=vector " + std::string(ONDREL_CLI) + " logits --model " +
        (kModels / "gqa3-hd64-tied-plain").string() + " --tokens 1,2,3 --out " +
        (std::filesystem::path(::testing::TempDir()) / "core-kernels.bin").string() + " 2>" + err.string();
    EXPECT_NE(std::system(command.c_str()), 0);
    std::ifstream in(err);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(message.find("ONDREL_KERNELS=vector names no kernel table"), std::string::npos) << message;
}

}  // namespace
