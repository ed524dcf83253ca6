// The runtime's logits against the float64 reference, on generated models of shapes drawn
// from a list of seeds, through the prompt path (several 512-token steps), the decode path
// (one token at a time after a prompt) and the command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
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
const std::vector<std::vector<double>>& referenceLogits(const std::filesystem::path& model,
                                                        const std::vector<int32_t>& tokens)
{
    static std::map<std::filesystem::path, std::vector<std::vector<double>>> cache;
    auto it = cache.find(model);
    if (it == cache.end())
        it = cache.emplace(model, reference::Model(model).logits(tokens)).first;
    return it->second;
}

// Checks rows [0, n) of `logits` ([n][vocab]) against reference rows [first, first + n): the
// lowest cosine at least 0.9999, and the same top token wherever the reference's top two
// differ by more than 0.1 (closer ones may swap with any rounding). On the drawn shapes below
// the prompt's lowest cosine is 0.99999 on the AVX-512 table (its prompt's attention
// multiplies in bfloat16) and 1.00000 on the others; with one int8 digit per activation in a
// prompt's products it was 0.99966-0.99994, below the bar in 8 of the 10 shapes.
void expectAgreement(const float* logits, const std::vector<std::vector<double>>& ref, std::size_t first, std::size_t n)
{
    const std::size_t vocab = ref[0].size();
    std::size_t clear = 0, sameTop = 0;
    double worst = 1.0;
    std::size_t worstAt = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const float* row = logits + t * vocab;
        const std::vector<double>& want = ref[first + t];
        const double c = cosine(row, want);
        if (!(c >= worst))
            worst = c, worstAt = first + t;
        const std::size_t top = argmax(want.data(), vocab);
        double second = -INFINITY;
        for (std::size_t i = 0; i < vocab; ++i)
            if (i != top)
                second = std::max(second, want[i]);
        if (want[top] - second > 0.1) {
            ++clear;
            sameTop += argmax(row, vocab) == top;
        }
    }
    EXPECT_GE(worst, 0.9999) << "lowest cosine at position " << worstAt;
    EXPECT_EQ(sameTop, clear) << "of the " << clear << " positions whose top token is clear";
}

// A model shape drawn from a seed: 1 or 2 key/value heads with 1 to 4 query heads each, head
// size 64 or 128, tied or untied, rope scaling on (made visible at these lengths by a small
// theta and original context) or off, F16 or BF16 scales, one or two files, in about half
// the shapes an rms_norm_eps of 0.01-0.05, large against the activations' mean square (a
// runtime that dropped it fails every such shape), a prompt of 560-700 tokens, a rope theta of
// 10000 or 2000, and the scaling's low and high frequency factors of Llama 3 (1 and 4) or 2 and
// 8: each value the forward pass reads from config.json takes two values among the seeds, so
// that a runtime that read one wrong (or kept its default) fails a shape.
struct DrawnShape {
    unsigned seed = 0;
    int perKv = 1, kvHeads = 1, headDim = 64, hidden = 128, ffn = 256, layers = 2, vocab = 1000;
    bool tied = true, ropeScaling = true;
    int ropeFactor = 8;
    bool f16 = false;
    int files = 1;
    double eps = 1e-5;
    int tokens = kTokens;
    int ropeTheta = 10000;
    int ropeLowFreq = 1, ropeHighFreq = 4;
};

DrawnShape drawShape(unsigned seed)
{
    // the engine's numbers, unlike the standard distributions', are the same with every library
    std::mt19937 rng(seed);
    auto below = [&](unsigned n) { return static_cast<int>(rng() % n); };
    DrawnShape s;
    s.seed = seed;
    s.perKv = 1 + below(4);
    s.kvHeads = 1 + below(2);
    s.headDim = below(2) ? 128 : 64;
    s.hidden = 64 * (2 + below(3));
    s.ffn = 64 * (4 + below(5));
    s.layers = 2 + below(2);
    s.vocab = 500 + below(1500);
    s.tied = below(2);
    s.ropeScaling = below(2);
    s.ropeFactor = below(2) ? 8 : 32;
    s.f16 = below(2);
    s.files = 1 + below(2);
    const double largeEps[] = {0.01, 0.02, 0.05};
    s.eps = below(2) ? largeEps[below(3)] : (below(2) ? 1e-5 : 1e-6);
    s.tokens = 560 + below(141);
    s.ropeTheta = below(2) ? 10000 : 2000;
    if (below(2)) {
        s.ropeLowFreq = 2;
        s.ropeHighFreq = 8;
    }
    return s;
}

void PrintTo(const DrawnShape& s, std::ostream* os)
{
    *os << "seed " << s.seed << ": " << s.kvHeads << " key/value heads x " << s.perKv << " query heads, head size "
        << s.headDim << ", hidden " << s.hidden << ", ffn " << s.ffn << ", " << s.layers << " layers, vocabulary "
        << s.vocab << (s.tied ? ", tied" : ", untied") << ", rope theta " << s.ropeTheta
        << (s.ropeScaling ? ", rope scaling x" + std::to_string(s.ropeFactor) + " (frequency factors " +
                    std::to_string(s.ropeLowFreq) + ", " + std::to_string(s.ropeHighFreq) + ")"
                          : std::string(", plain rope"))
        << (s.f16 ? ", F16" : ", BF16") << ", " << s.files << " file(s), rms_norm_eps " << s.eps << ", " << s.tokens
        << " tokens";
}

// The model of a drawn shape, written by ondrel-make-model into a folder of this process the
// first time it is asked for, removed when the process ends.
const std::filesystem::path& drawnModel(const DrawnShape& s)
{
    struct Folders {
        std::map<unsigned, std::filesystem::path> bySeed;
        ~Folders()
        {
            for (const auto& [seed, dir] : bySeed) {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        }
    };
    static Folders made;
    auto it = made.bySeed.find(s.seed);
    if (it != made.bySeed.end())
        return it->second;
    const auto dir = std::filesystem::path(::testing::TempDir()) /
        ("drawn-" + std::to_string(::getpid()) + "-" + std::to_string(s.seed));
    std::ostringstream command;
    command << "'" << ONDREL_MAKE_MODEL << "' --out '" << dir.string() << "' --seed " << s.seed << " --hidden "
            << s.hidden << " --layers " << s.layers << " --heads " << s.perKv * s.kvHeads << " --kv-heads " << s.kvHeads
            << " --head-dim " << s.headDim << " --ffn " << s.ffn << " --vocab " << s.vocab << " --dtype "
            << (s.f16 ? "F16" : "BF16") << " --rms-norm-eps " << s.eps << " --shards " << s.files << " --rope-theta "
            << s.ropeTheta << (s.tied ? "" : " --untied")
            << (s.ropeScaling ? " --rope-original-context 512 --rope-factor " + std::to_string(s.ropeFactor) +
                        " --rope-low-freq-factor " + std::to_string(s.ropeLowFreq) + " --rope-high-freq-factor " +
                        std::to_string(s.ropeHighFreq)
                              : std::string(" --no-rope-scaling"))
            << " >/dev/null";
    if (std::system(command.str().c_str()) != 0)
        throw std::runtime_error("could not make the model: " + command.str());
    return made.bySeed.emplace(s.seed, dir).first->second;
}

class ModelLogits : public ::testing::TestWithParam<DrawnShape> { };

TEST_P(ModelLogits, PromptInStepsMatchesReferenceAtEveryPosition)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    const DrawnShape& s = GetParam();
    const auto& dir = drawnModel(s);
    auto model = llm::LlamaModel::load(dir, 2);
    const auto tokens = randomTokens(s.tokens, model->config().vocabSize, 17);
    const auto& ref = referenceLogits(dir, tokens);
    auto state = model->newState();
    const std::vector<float> logits = model->forwardAll(*state, tokens);
    ASSERT_EQ(logits.size(), tokens.size() * model->config().vocabSize);
    EXPECT_EQ(state->position(), tokens.size());
    expectAgreement(logits.data(), ref, 0, tokens.size());
}

TEST_P(ModelLogits, DecodingAfterPromptMatchesReference)
{
    SCOPED_TRACE(std::string("kernels: ") + llm::kernels().name);
    const DrawnShape& s = GetParam();
    const auto& dir = drawnModel(s);
    auto model = llm::LlamaModel::load(dir, 2);
    const int vocab = model->config().vocabSize;
    const auto tokens = randomTokens(s.tokens, vocab, 17);
    const auto& ref = referenceLogits(dir, tokens);
    auto state = model->newState();
    // a prompt of a full step and a short one, then 30 tokens one by one
    constexpr std::size_t kDecoded = 30;
    const std::size_t prompt = tokens.size() - kDecoded;
    std::vector<float> got;
    auto last = model->forward(*state, std::span(tokens).first(prompt));
    got.insert(got.end(), last.begin(), last.end());
    for (std::size_t t = prompt; t < tokens.size(); ++t) {
        last = model->forwardOne(*state, tokens[t]);
        ASSERT_EQ(last.size(), static_cast<std::size_t>(vocab));
        got.insert(got.end(), last.begin(), last.end());
    }
    EXPECT_EQ(state->position(), tokens.size());
    expectAgreement(got.data(), ref, prompt - 1, kDecoded + 1);

    // the same state, reset, gives the same logits again
    state->reset();
    const auto again = model->forwardAll(*state, std::span(tokens).first(prompt));
    expectAgreement(again.data(), ref, 0, prompt);
}

// Seeds whose shapes between them take every value listed at DrawnShape, one key/value head
// per query head with head size 64 and untied among them (105, 112).
INSTANTIATE_TEST_SUITE_P(Shapes, ModelLogits,
                         ::testing::Values(drawShape(1), drawShape(2), drawShape(3), drawShape(4), drawShape(5),
                                           drawShape(6), drawShape(9), drawShape(10), drawShape(105), drawShape(112)),
                         [](const auto& info) { return "seed_" + std::to_string(info.param.seed); });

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
    const auto& ref = referenceLogits(kModels / model, tokens);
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
