#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace llm {

// Drafts for speculative decoding taken from the conversation itself: the tokens that
// followed the longest earlier occurrence of the context's last tokens (an answer from
// attached documents, or an edit of a text, copies long runs of its prompt). One per reply:
// it learns, per length of the match, how often the model went on as drafted, and drafts
// only as many tokens as are worth verifying. A drafted token costs part of a pass
// (LlamaModel::extraTokenCost); a token that the model then produces saves a whole one.
class PromptLookup {
public:
    // draftCost: what one drafted token adds to a pass, as a share of a pass of one token;
    // at 1 or more, drafting never pays and nothing is drafted.
    explicit PromptLookup(double draftCost)
        : draftCost_(draftCost)
    { }

    // Drafted tokens per pass at most.
    static constexpr std::size_t kMaxDraft = 12;
    // Shorter matches draft nothing.
    static constexpr std::size_t kMinMatch = 2;

    // The tokens to verify after the context's last token: a subspan of `context` (valid
    // while it is), at most `limit` tokens, empty when no draft is worth its cost.
    std::span<const int32_t> propose(std::span<const int32_t> context, std::size_t limit);
    // How many of the tokens the last propose returned the model produced in turn.
    void record(std::size_t drafted, std::size_t accepted);

    // Tokens drafted and accepted so far.
    std::size_t drafted() const { return drafted_; }
    std::size_t accepted() const { return accepted_; }

private:
    // Matches are told apart up to this length; longer ones count as this long.
    static constexpr std::size_t kLengthClasses = 16;

    // The chance that a drafted token is produced as well, for a match of `length` tokens:
    // what this reply has seen, starting from a guess worth a few tokens.
    double acceptance(std::size_t length) const;

    struct Seen {
        double drafted = 0;
        double accepted = 0;
    };
    double draftCost_;
    std::array<Seen, kLengthClasses + 1> seen_{};
    std::size_t lastMatch_ = 0;
    std::size_t drafted_ = 0;
    std::size_t accepted_ = 0;
};

}  // namespace llm
