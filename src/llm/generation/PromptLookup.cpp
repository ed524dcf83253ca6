#include "llm/generation/PromptLookup.h"

#include <algorithm>

namespace llm {
namespace {

// Matches are measured back this far at most.
constexpr std::size_t kLongestMatch = 64;

// The guessed chance, before a reply has shown anything, and what the guess weighs in tokens:
// little, so that a few drafts of the reply decide.
double guessedAcceptance(std::size_t length)
{
    return std::min(0.9, 0.5 + 0.05 * static_cast<double>(length));
}
constexpr double kGuessWeight = 2;

}  // namespace

double PromptLookup::acceptance(std::size_t length) const
{
    const Seen& s = seen_[std::min(length, kLengthClasses)];
    return (guessedAcceptance(length) * kGuessWeight + s.accepted) / (kGuessWeight + s.drafted);
}

std::span<const int32_t> PromptLookup::propose(std::span<const int32_t> context, std::size_t limit)
{
    lastMatch_ = 0;
    const std::size_t n = context.size();
    if (n < kMinMatch + 1 || limit == 0 || draftCost_ >= 1.0)
        return {};
    // The latest of the longest earlier occurrences of the context's ending: position i
    // ends a match of `length` tokens, and the draft is what followed it.
    std::size_t best = 0, bestLength = 0;
    const int32_t last = context[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) {
        if (context[i] != last)
            continue;
        std::size_t length = 1;
        while (length < kLongestMatch && length <= i && context[i - length] == context[n - 1 - length])
            ++length;
        if (length > bestLength) {
            best = i;
            bestLength = length;
        }
    }
    if (bestLength < kMinMatch)
        return {};

    // As many tokens as give the most tokens per unit of work, with each drafted token
    // produced with chance a once the ones before it were: 1 + a + .. + a^k tokens for
    // 1 + k * draftCost_.
    const double a = acceptance(bestLength);
    const std::size_t most = std::min({kMaxDraft, limit, n - 1 - best});
    std::size_t count = 0;
    double bestRate = 1.0, expected = 1.0, term = 1.0;
    for (std::size_t k = 1; k <= most; ++k) {
        term *= a;
        expected += term;
        const double rate = expected / (1.0 + draftCost_ * static_cast<double>(k));
        if (rate > bestRate) {
            bestRate = rate;
            count = k;
        }
    }
    if (count == 0)
        return {};
    lastMatch_ = bestLength;
    return context.subspan(best + 1, count);
}

void PromptLookup::record(std::size_t drafted, std::size_t accepted)
{
    if (drafted == 0)
        return;
    // the tokens after the first one the model did not produce were never tried
    Seen& s = seen_[std::min(lastMatch_, kLengthClasses)];
    s.drafted += static_cast<double>(accepted + (accepted < drafted ? 1 : 0));
    s.accepted += static_cast<double>(accepted);
    drafted_ += drafted;
    accepted_ += accepted;
}

}  // namespace llm
