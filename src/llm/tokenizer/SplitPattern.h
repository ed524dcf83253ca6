#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// The pre-tokenizer's split pattern, compiled once with PCRE2 (UTF mode,
// Unicode properties, JIT) and shared by every call; each call brings its own
// match data. Splitting is "Isolated": every match is a piece, and so is
// every stretch of text between matches.
class SplitPattern {
public:
    explicit SplitPattern(const std::string& pattern);
    ~SplitPattern();
    SplitPattern(const SplitPattern&) = delete;
    SplitPattern& operator=(const SplitPattern&) = delete;

    // Appends the pieces of `text`, which must be valid UTF-8.
    void split(std::string_view text, std::vector<std::string_view>& pieces) const;

private:
    struct Code;
    std::unique_ptr<Code> code_;
};

}  // namespace llm
