#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace llm {

class SplitPattern;

// The pre-tokenizer of tokenizer.json: the text is cut into pieces that BPE
// then encodes one by one, never merging across two of them. It is a list of
// stages run in order, each cutting every piece the one before it left:
//   Split       a pattern; every match is a piece, and so is each stretch between
//   Digits      every number character (Unicode N*) alone, or each run of them
//               together (individual_digits false)
//   ByteLevel   with add_prefix_space, a space before each piece that has none;
//               with use_regex, then the GPT-2 split pattern
//   Sequence    its children's stages, in order
// Immutable after building; each call brings its own Scratch.
class PreTokenizer {
public:
    // Working memory of one split() call: the pieces between stages, and the
    // pieces a prefix space was written before.
    struct Scratch {
        std::vector<std::string_view> next;
        std::deque<std::string> prefixed;
    };

    PreTokenizer();
    ~PreTokenizer();
    PreTokenizer(PreTokenizer&&) noexcept;
    PreTokenizer& operator=(PreTokenizer&&) noexcept;

    // From the "pre_tokenizer" node of tokenizer.json (null: no stages, the
    // whole text is one piece). Throws llm::Error for a kind it cannot run.
    static PreTokenizer fromJson(const nlohmann::json& node);

    // Replaces `pieces` with the pieces of `text` (valid UTF-8), in order. The
    // views point into `text` or into `scratch`, valid until its next use.
    void split(std::string_view text, std::vector<std::string_view>& pieces, Scratch& scratch) const;

private:
    struct Stage {
        bool addPrefixSpace = false;
        std::unique_ptr<SplitPattern> pattern;  // null: the piece is kept whole
    };
    void add(const nlohmann::json& node);

    std::vector<Stage> stages_;
};

}  // namespace llm
