// Replies decoded with drafts from the conversation are the replies decoded a token at a
// time: the same tokens for the same seed, greedy or sampled, where drafts are taken and
// where they are not; and, over many seeds, the distribution of the tokens after a draft is
// the model's.
#include "llm/generation/ModelContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>

#include "model/RandomTokens.h"

namespace {

const std::filesystem::path kModel = ONDREL_LLM_TINY_MODEL;
// Drafts priced as on the AVX-512 kernels, so that they are taken on every kernel table.
constexpr double kDraftCost = 0.5;

std::shared_ptr<llm::ModelContainer> tinyModel()
{
    static auto container = llm::loadModelContainer(kModel, 1);
    return container;
}

llm::GenerateResult run(llm::LoadedModel& model, const std::vector<int32_t>& input, llm::GenerateParameters parameters,
                        std::size_t tokens)
{
    return model.generate(input, parameters, [tokens](const std::vector<int32_t>& soFar) {
        return soFar.size() >= tokens ? llm::GenerateDisposition::stop : llm::GenerateDisposition::more;
    });
}

// A random prompt in which a stretch of `copied` tokens comes back: the reply's tokens
// after a repeated token find matches, some of which the model goes on with.
std::vector<int32_t> promptWithRepeats(int vocab, unsigned seed, std::size_t copied)
{
    auto ids = randomTokens(200, vocab, seed);
    const auto stretch = randomTokens(copied, vocab, seed + 100);
    ids.insert(ids.end(), stretch.begin(), stretch.end());
    const auto more = randomTokens(50, vocab, seed + 200);
    ids.insert(ids.end(), more.begin(), more.end());
    ids.insert(ids.end(), stretch.begin(), stretch.begin() + static_cast<std::ptrdiff_t>(copied / 2));
    return ids;
}

struct Sampling {
    const char* name;
    float temperature;
    float topP;
};

TEST(Drafts, SameTokensWithAndWithoutDrafts)
{
    const Sampling samplings[] = {{"greedy", 0.0f, 1.0f}, {"app", 0.6f, 1.0f}, {"hot", 3.0f, 1.0f},
                                  {"hot nucleus", 3.0f, 0.8f}};
    tinyModel()
        ->perform([&](llm::LoadedModel& model) {
            const int vocab = model.config().vocabSize;
            std::size_t drafted = 0, accepted = 0;
            for (const Sampling& s : samplings)
                for (unsigned seed : {1u, 2u, 3u})
                    for (std::size_t copied : {0u, 8u, 40u}) {
                        SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed) + ", " +
                                     std::to_string(copied) + " tokens copied");
                        const auto input = promptWithRepeats(vocab, seed, copied);
                        llm::GenerateParameters p;
                        p.temperature = s.temperature;
                        p.topP = s.topP;
                        p.seed = seed;
                        p.drafts = false;
                        const auto plain = run(model, input, p, 200);
                        p.drafts = true;
                        p.draftCost = kDraftCost;
                        const auto drafts = run(model, input, p, 200);
                        ASSERT_EQ(drafts.tokens, plain.tokens);
                        EXPECT_EQ(plain.draftedTokens, 0u);
                        drafted += drafts.draftedTokens;
                        accepted += drafts.acceptedTokens;
                    }
            // drafts were taken and checked, and both went on as drafted and not
            EXPECT_GT(accepted, 50u);
            EXPECT_GT(drafted, accepted + 10);
        })
        .get();
}

// A kept state after a reply with drafts holds what it holds after the same reply without:
// the next reply from it is the same.
TEST(Drafts, AKeptStateAfterDraftsServesTheNextReplyAlike)
{
    tinyModel()
        ->perform([](llm::LoadedModel& model) {
            const int vocab = model.config().vocabSize;
            const auto first = promptWithRepeats(vocab, 4, 40);
            llm::GenerateParameters p;
            p.temperature = 0;
            p.draftCost = kDraftCost;
            std::vector<std::vector<int32_t>> replies, held;
            for (bool drafts : {false, true}) {
                p.drafts = drafts;
                auto state = model.newState();
                auto reply = [&](const std::vector<int32_t>& input) {
                    replies.push_back(model.generate(*state, input, p, [](const std::vector<int32_t>& soFar) {
                        return soFar.size() >= 60 ? llm::GenerateDisposition::stop : llm::GenerateDisposition::more;
                    }).tokens);
                    held.emplace_back(state->tokens().begin(), state->tokens().end());
                };
                reply(first);
                auto second = first;
                second.insert(second.end(), replies.back().begin(), replies.back().end());
                const auto extra = randomTokens(7, vocab, 5);
                second.insert(second.end(), extra.begin(), extra.end());
                reply(second);
            }
            EXPECT_EQ(replies[0], replies[2]);
            EXPECT_EQ(replies[1], replies[3]);
            EXPECT_EQ(held[0], held[2]);
            EXPECT_EQ(held[1], held[3]);
        })
        .get();
}

// The probabilities the sampler draws from at a temperature, from logits.
std::vector<double> distribution(std::span<const float> logits, double temperature)
{
    const double top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> p(logits.size());
    double total = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        total += p[i] = std::exp((logits[i] - top) / temperature);
    for (double& x : p)
        x /= total;
    return p;
}

// Pearson's statistic of observed counts against expected shares.
double chiSquare(const std::vector<double>& counts, const std::vector<double>& shares)
{
    double total = 0, statistic = 0;
    for (double c : counts)
        total += c;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double expected = total * shares[i];
        statistic += (counts[i] - expected) * (counts[i] - expected) / expected;
    }
    return statistic;
}

// The prompt ends in u after an earlier "u v d": when the first token drawn is v, the
// lookup drafts d for the second, which the model draws with a chance near one half. Over
// many seeds, the pairs of first and second tokens fall as the model's probabilities say;
// a rule that took d too often or too seldom (accepting it always, or drawing from the whole
// distribution again after turning it down) is far outside the bound.
TEST(Drafts, TokensAfterADraftFollowTheModelsDistribution)
{
    constexpr int kSeeds = 4000;
    // Pearson's statistic with 5 degrees of freedom exceeds this with chance 1e-4
    constexpr double kBound = 25.74;
    tinyModel()
        ->perform([&](llm::LoadedModel& model) {
            const int vocab = model.config().vocabSize;
            const auto& lm = model.model();
            // a prompt, u, v, d and a temperature found so that v comes first often enough and
            // d then about half the time
            std::vector<int32_t> prompt;
            int32_t u = 0, v = 0, d = 0;
            double temperature = 0;
            std::vector<double> p1, p2;
            auto build = [&](unsigned seed) {
                prompt = randomTokens(30, vocab, seed);
                prompt.insert(prompt.end(), {u, v, d});
                const auto gap = randomTokens(10, vocab, seed + 1);
                prompt.insert(prompt.end(), gap.begin(), gap.end());
                prompt.push_back(u);
                auto state = lm.newState();
                p1 = distribution(lm.forward(*state, prompt), temperature);
                p2 = distribution(lm.forwardOne(*state, v), temperature);
            };
            auto suits = [&] { return p1[v] > 0.1 && p2[d] > 0.25 && p2[d] < 0.75; };
            bool found = false;
            for (unsigned seed = 20; seed < 120 && !found; seed += 2)
                for (double t : {0.5, 1.0, 2.0, 4.0}) {
                    temperature = t;
                    u = randomTokens(1, vocab, seed + 1000)[0];
                    for (int round = 0; round < 4; ++round) {
                        build(seed);
                        v = static_cast<int32_t>(std::max_element(p1.begin(), p1.end()) - p1.begin());
                        build(seed);
                        d = static_cast<int32_t>(
                            std::min_element(p2.begin(), p2.end(),
                                             [](double a, double b) { return std::abs(a - 0.5) < std::abs(b - 0.5); }) -
                            p2.begin());
                    }
                    build(seed);
                    if ((found = suits()))
                        break;
                }
            ASSERT_TRUE(found);

            // the classes: (v, d), (v, each of the next three most likely), (v, anything else),
            // first token not v
            std::vector<int32_t> others(p2.size());
            std::iota(others.begin(), others.end(), 0);
            others.erase(others.begin() + d);
            std::partial_sort(others.begin(), others.begin() + 3, others.end(),
                              [&](int32_t a, int32_t b) { return p2[a] > p2[b]; });
            std::vector<double> shares{p1[v] * p2[d]};
            for (int i = 0; i < 3; ++i)
                shares.push_back(p1[v] * p2[others[i]]);
            shares.push_back(p1[v] - std::accumulate(shares.begin(), shares.end(), 0.0));
            shares.push_back(1 - p1[v]);
            auto classOf = [&](const std::vector<int32_t>& t) {
                if (t[0] != v)
                    return 5;
                if (t[1] == d)
                    return 0;
                for (int i = 0; i < 3; ++i)
                    if (t[1] == others[i])
                        return 1 + i;
                return 4;
            };

            for (bool drafts : {false, true}) {
                SCOPED_TRACE(drafts ? "with drafts" : "without drafts");
                std::vector<double> counts(shares.size());
                std::size_t drafted = 0;
                for (int seed = 0; seed < kSeeds; ++seed) {
                    llm::GenerateParameters p;
                    p.temperature = static_cast<float>(temperature);
                    p.seed = static_cast<uint64_t>(seed) + (drafts ? kSeeds : 0);
                    p.drafts = drafts;
                    p.draftCost = kDraftCost;
                    const auto result = run(model, prompt, p, 2);
                    ASSERT_EQ(result.tokens.size(), 2u);
                    counts[classOf(result.tokens)] += 1;
                    drafted += result.draftedTokens;
                }
                if (drafts) {
                    // a draft after nearly every v
                    EXPECT_GE(static_cast<double>(drafted), 0.9 * (counts[0] + counts[1] + counts[2] + counts[3] + counts[4]));
                }
                EXPECT_LT(chiSquare(counts, shares), kBound) << "v and d in " << counts[0] << " of " << kSeeds
                                                             << " against " << shares[0] * kSeeds << " expected";
            }
        })
        .get();
}

}  // namespace
