#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/tokenizer/TokenTable.h"

namespace llm {

class PreTokenizer;

// Byte-level BPE tokenizer read from a model repository's tokenizer.json (and
// tokenizer_config.json for the begin/end/unknown tokens and extra added
// tokens). Immutable after loading, so one instance serves any number of
// threads; each call keeps its working buffers to itself.
//
// encode() never adds a begin-of-text token: a rendered chat template writes
// its own, and added-token markers in the text ("<|eot_id|>") become their ids.
class Tokenizer {
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using StringMap = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

public:
    // Reads <dir>/tokenizer.json and, when present, <dir>/tokenizer_config.json.
    static std::unique_ptr<Tokenizer> load(const std::filesystem::path& modelDir);
    // configJson may be empty.
    static std::unique_ptr<Tokenizer> fromFiles(const std::filesystem::path& tokenizerJson,
                                                const std::filesystem::path& configJson);
    ~Tokenizer();

    std::vector<int32_t> encode(std::string_view text) const;

    // The text of the tokens, special tokens kept; bytes that do not form
    // valid UTF-8 come out as U+FFFD. Ids without a token add nothing.
    std::string decode(std::span<const int32_t> ids) const;

    // Id of a token given by its text (an added token's content or a
    // vocabulary entry), if there is one.
    std::optional<int32_t> tokenID(std::string_view text) const;
    bool hasToken(int32_t id) const;
    // One past the highest token id.
    int32_t idSpace() const { return static_cast<int32_t>(tokens_.idSpace()); }
    // Bytes of the longest token: a text of n bytes encodes to at least
    // n / longestTokenBytes() tokens.
    size_t longestTokenBytes() const { return longestToken_; }

    std::optional<int32_t> bosTokenID() const { return bosId_; }
    std::optional<int32_t> eosTokenID() const { return eosId_; }
    std::optional<int32_t> unkTokenID() const { return unkId_; }

private:
    Tokenizer();
    friend class TokenizerReader;
    struct EncodeState;

    void encodeSegment(std::string_view text, EncodeState& state, std::vector<int32_t>& ids) const;
    void encodePiece(std::string_view piece, EncodeState& state, std::vector<int32_t>& ids) const;
    size_t matchAddedToken(std::string_view text, size_t at, int32_t& id) const;
    void addToken(int32_t id, std::string_view bytes, bool added);
    void addVocabularyToken(int32_t id, std::string_view bytes);  // indexed later, all at once
    void finish();

    TokenTable tokens_;  // vocabulary and added tokens, by id and by bytes
    MergeTable merges_;
    std::array<int32_t, 256> byteIds_{};  // single-byte tokens
    StringMap addedTokens_;  // content -> id
    std::vector<size_t> addedLengths_;  // longest first
    std::array<bool, 256> addedFirstByte_{};
    std::unique_ptr<PreTokenizer> preTokenizer_;
    bool ignoreMerges_ = false;
    size_t longestToken_ = 1;
    std::optional<int32_t> bosId_, eosId_, unkId_;
};

}  // namespace llm
