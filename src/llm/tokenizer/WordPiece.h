#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/tokenizer/BertText.h"

namespace llm {

// The WordPiece tokenizer of a BERT-family encoder, read from its tokenizer.json: the text is
// split at the added tokens ("[SEP]" in a text is that token), each stretch between them
// prepared as BertText says and its words cut into the longest vocabulary pieces from the
// left, the pieces after a word's first carrying the continuing prefix ("##"); a word longer
// than the limit in characters, or one with a stretch no piece covers, is the unknown token.
// Immutable after loading: one instance serves any number of threads.
class WordPiece {
public:
    // Reads tokenizer.json; throws llm::Error when it describes something else (another
    // model, normaliser or pre-tokenizer, or an added token matched other than as written).
    static std::unique_ptr<WordPiece> load(const std::filesystem::path& tokenizerJson);
    ~WordPiece();

    // The ids of the text's pieces, without the classification and separator tokens.
    std::vector<int32_t> pieces(std::string_view text) const;
    // The model's input for a text: the classification token, the first maxTokens - 2 pieces
    // (maxTokens >= 2) and the separator token.
    std::vector<int32_t> encode(std::string_view text, std::size_t maxTokens) const;

    int32_t classificationToken() const { return cls_; }
    int32_t separatorToken() const { return sep_; }
    int32_t unknownToken() const { return unk_; }
    // One past the highest id.
    int32_t idSpace() const { return idSpace_; }

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Vocabulary = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

    WordPiece() = default;
    void encodeStretch(std::string_view text, std::vector<int32_t>& ids) const;
    void encodeWord(const std::string& word, std::vector<int32_t>& ids) const;

    BertText text_;
    Vocabulary vocabulary_;
    std::vector<std::pair<std::string, int32_t>> addedTokens_;  // longest first
    std::string prefix_ = "##";
    std::size_t maxWordCharacters_ = 100;
    std::size_t longestPiece_ = 1;  // bytes, prefix included
    int32_t cls_ = -1, sep_ = -1, unk_ = -1;
    int32_t idSpace_ = 0;
};

}  // namespace llm
