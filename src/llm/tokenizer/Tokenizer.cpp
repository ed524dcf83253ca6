#include "llm/tokenizer/Tokenizer.h"

#include "llm/Error.h"
#include "llm/Utf8.h"
#include "llm/tokenizer/ByteLevel.h"
#include "llm/tokenizer/PreTokenizer.h"
#include "llm/tokenizer/TokenizerReader.h"

#include <algorithm>
#include <queue>

namespace llm {

// Working buffers of one encode call.
struct Tokenizer::EncodeState {
    struct Symbol {
        int32_t id;
        int32_t prev;
        int32_t next;
    };
    struct Candidate {
        int32_t rank;
        int32_t left;
        int32_t leftID;
        int32_t rightID;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::vector<std::string_view> pieces;
    PreTokenizer::Scratch split;
    std::vector<Symbol> symbols;
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
};

Tokenizer::Tokenizer()
    : preTokenizer_(std::make_unique<PreTokenizer>())
{
    byteIds_.fill(-1);
}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::filesystem::path& modelDir)
{
    return fromFiles(modelDir / "tokenizer.json", modelDir / "tokenizer_config.json");
}

std::unique_ptr<Tokenizer> Tokenizer::fromFiles(const std::filesystem::path& tokenizerJson,
                                                const std::filesystem::path& configJson)
{
    std::unique_ptr<Tokenizer> tokenizer(new Tokenizer());
    try {
        TokenizerReader::read(*tokenizer, tokenizerJson, configJson);
    } catch (...) {
        rethrowWithContext("error loading tokenizer");
    }
    return tokenizer;
}

void Tokenizer::addVocabularyToken(int32_t id, std::string_view bytes)
{
    if (bytes.size() == 1 && byteIds_[static_cast<unsigned char>(bytes[0])] < 0)
        byteIds_[static_cast<unsigned char>(bytes[0])] = id;
    tokens_.addUnindexed(id, bytes);
}

void Tokenizer::addToken(int32_t id, std::string_view bytes, bool added)
{
    if (added) {
        if (!bytes.empty())
            addedTokens_[std::string(bytes)] = id;
    } else if (bytes.size() == 1 && byteIds_[static_cast<unsigned char>(bytes[0])] < 0) {
        byteIds_[static_cast<unsigned char>(bytes[0])] = id;
    }
    tokens_.add(id, bytes);
}

void Tokenizer::finish()
{
    for (const auto& [content, id] : addedTokens_) {
        addedFirstByte_[static_cast<unsigned char>(content[0])] = true;
        if (std::find(addedLengths_.begin(), addedLengths_.end(), content.size()) == addedLengths_.end())
            addedLengths_.push_back(content.size());
    }
    std::sort(addedLengths_.rbegin(), addedLengths_.rend());
    for (int32_t id = 0; id < idSpace(); ++id)
        if (tokens_.has(id))
            longestToken_ = std::max(longestToken_, tokens_.bytes(id).size());
}

std::optional<int32_t> Tokenizer::tokenID(std::string_view text) const
{
    if (auto it = addedTokens_.find(text); it != addedTokens_.end())
        return it->second;
    std::string bytes;
    if (!ByteLevel::instance().decode(text, bytes))
        bytes = text;
    return tokens_.find(bytes);
}

bool Tokenizer::hasToken(int32_t id) const
{
    return tokens_.has(id);
}

size_t Tokenizer::matchAddedToken(std::string_view text, size_t at, int32_t& id) const
{
    for (size_t length : addedLengths_) {
        if (at + length > text.size())
            continue;
        if (auto it = addedTokens_.find(text.substr(at, length)); it != addedTokens_.end()) {
            id = it->second;
            return length;
        }
    }
    return 0;
}

std::vector<int32_t> Tokenizer::encode(std::string_view input) const
{
    std::string cleaned;
    if (!utf8::isValid(input)) {
        cleaned = utf8::sanitize(input);
        input = cleaned;
    }
    std::vector<int32_t> ids;
    ids.reserve(input.size() / 3 + 4);
    EncodeState state;
    size_t segmentStart = 0;
    for (size_t i = 0; i < input.size();) {
        int32_t id;
        size_t length;
        if (addedFirstByte_[static_cast<unsigned char>(input[i])] && (length = matchAddedToken(input, i, id)) > 0) {
            encodeSegment(input.substr(segmentStart, i - segmentStart), state, ids);
            ids.push_back(id);
            i += length;
            segmentStart = i;
        } else {
            ++i;
        }
    }
    encodeSegment(input.substr(segmentStart), state, ids);
    return ids;
}

void Tokenizer::encodeSegment(std::string_view text, EncodeState& state, std::vector<int32_t>& ids) const
{
    preTokenizer_->split(text, state.pieces, state.split);
    for (std::string_view piece : state.pieces)
        encodePiece(piece, state, ids);
}

void Tokenizer::encodePiece(std::string_view piece, EncodeState& state, std::vector<int32_t>& ids) const
{
    if (ignoreMerges_ || piece.size() == 1) {
        if (auto id = tokens_.find(piece)) {
            ids.push_back(*id);
            return;
        }
    }
    // Byte-level BPE: start from one symbol per byte, then apply the
    // lowest-ranked merge (leftmost first) until none applies.
    auto& symbols = state.symbols;
    symbols.clear();
    for (unsigned char c : piece) {
        int32_t id = byteIds_[c];
        if (id < 0) {
            if (unkId_)
                ids.push_back(*unkId_);
            continue;
        }
        auto n = static_cast<int32_t>(symbols.size());
        symbols.push_back({id, n - 1, n + 1});
    }
    if (symbols.empty())
        return;
    symbols.back().next = -1;

    auto& queue = state.queue;
    auto consider = [&](int32_t left) {
        if (left < 0)
            return;
        int32_t right = symbols[left].next;
        if (right < 0)
            return;
        if (auto merge = merges_.find(symbols[left].id, symbols[right].id))
            queue.push({merge->rank, left, symbols[left].id, symbols[right].id});
    };
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(symbols.size()); ++i)
        consider(i);
    while (!queue.empty()) {
        auto top = queue.top();
        queue.pop();
        auto& left = symbols[top.left];
        if (left.id != top.leftID || left.next < 0 || symbols[left.next].id != top.rightID)
            continue;
        auto& right = symbols[left.next];
        if (right.id == -2)
            continue;
        left.id = merges_.find(top.leftID, top.rightID)->result;
        right.id = -2;  // merged away
        left.next = right.next;
        if (right.next >= 0)
            symbols[right.next].prev = top.left;
        consider(left.prev);
        consider(top.left);
    }
    for (int32_t i = 0; i >= 0; i = symbols[i].next)
        ids.push_back(symbols[i].id);
}

std::string Tokenizer::decode(std::span<const int32_t> ids) const
{
    std::string bytes;
    for (int32_t id : ids)
        if (tokens_.has(id))
            bytes += tokens_.bytes(id);
    return utf8::isValid(bytes) ? bytes : utf8::sanitize(bytes);
}

}  // namespace llm
