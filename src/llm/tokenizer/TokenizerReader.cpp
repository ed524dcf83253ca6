#include "llm/tokenizer/TokenizerReader.h"

#include "llm/Error.h"
#include "llm/MemoryMapping.h"
#include "llm/ModelFile.h"
#include "llm/TokenizerConfig.h"
#include "llm/tokenizer/ByteLevel.h"
#include "llm/tokenizer/JsonScanner.h"
#include "llm/tokenizer/PreTokenizer.h"
#include "llm/tokenizer/Tokenizer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstring>

#include <unistd.h>

namespace llm {

namespace {

using json = nlohmann::json;

// Token ids are whole numbers from 0 to this; a larger one would have the
// tables sized for it.
constexpr uint64_t kMaxTokenId = 10'000'000;

std::string notATokenId(const std::string& what, const std::string& id)
{
    return what + " has the id " + id + ", which is not a whole number from 0 to " + std::to_string(kMaxTokenId);
}

// An id read into the document tree: refused unless it was written as an
// integer in range (a float, such as an integer too large for 64 bits, is
// never converted).
int32_t tokenId(const json& id, const std::string& what)
{
    if (id.is_number_unsigned() && id.get<uint64_t>() <= kMaxTokenId)
        return static_cast<int32_t>(id.get<uint64_t>());
    throw Error(notATokenId(what, id.dump()));
}

// tokenizer.json mapped and populated in one call: the 9 MB of a large one are read without a
// copy and without a fault per page.
class TokenizerText {
public:
    explicit TokenizerText(const std::filesystem::path& path)
    {
        std::size_t size = 0;
        const int fd = modelfile::open(path, modelfile::kMaxTokenizerBytes, size);
        try {
            file_ = MemoryMapping::ofFile(fd, size, true);
        } catch (const Error& e) {
            ::close(fd);
            throw Error("cannot read " + path.string() + ": " + e.what());
        }
        ::close(fd);
    }

    const char* begin() const { return file_.size() ? static_cast<const char*>(file_.data()) : ""; }
    const char* end() const { return begin() + file_.size(); }
    size_t size() const { return file_.size(); }

private:
    MemoryMapping file_;
};

// SAX handler: builds a document tree of everything except model.vocab and
// model.merges, whose entries go straight to the callbacks.
class Handler : public nlohmann::json_sax<json> {
public:
    std::function<void(std::string&&, int32_t)> onVocab;
    std::function<void(std::string_view, std::string_view)> onMerge;
    json root;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override
    {
        if (mode_ == Mode::Vocab)
            throw Error(notATokenId("vocabulary entry \"" + key_ + "\"", std::to_string(v)));
        return value(v);
    }
    bool number_unsigned(number_unsigned_t v) override
    {
        if (mode_ != Mode::Vocab)
            return value(v);
        if (v > kMaxTokenId)
            throw Error(notATokenId("vocabulary entry \"" + key_ + "\"", std::to_string(v)));
        onVocab(std::move(key_), static_cast<int32_t>(v));
        return true;
    }
    bool number_float(number_float_t v, const string_t& text) override
    {
        if (mode_ == Mode::Vocab)
            throw Error(notATokenId("vocabulary entry \"" + key_ + "\"", text));
        return value(v);
    }
    bool binary(binary_t&) override { return value(nullptr); }

    bool string(string_t& s) override
    {
        if (mode_ == Mode::Merges) {
            auto space = s.find(' ');
            if (space == std::string::npos)
                throw Error("merge \"" + s + "\" is not two tokens");
            onMerge(std::string_view(s).substr(0, space), std::string_view(s).substr(space + 1));
            return true;
        }
        if (mode_ == Mode::MergePair) {
            pair_.push_back(std::move(s));
            return true;
        }
        if (mode_ == Mode::Vocab)
            throw Error("vocabulary entry \"" + key_ + "\" has no id");
        return value(std::move(s));
    }

    bool key(string_t& k) override
    {
        key_ = std::move(k);
        return true;
    }

    bool start_object(std::size_t) override
    {
        if (mode_ != Mode::Dom)
            throw Error("unexpected object in the vocabulary or merges");
        if (stack_.size() == 2 && inModel() && key_ == "vocab") {
            mode_ = Mode::Vocab;
            return true;
        }
        bool model = stack_.size() == 1 && key_ == "model";
        stack_.push_back(place(json::object()));
        if (model)
            model_ = stack_.back();
        return true;
    }

    bool end_object() override
    {
        if (mode_ == Mode::Vocab)
            mode_ = Mode::Dom;
        else
            stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (mode_ == Mode::Merges) {
            mode_ = Mode::MergePair;
            pair_.clear();
            return true;
        }
        if (mode_ != Mode::Dom)
            throw Error("unexpected array in the vocabulary or merges");
        if (stack_.size() == 2 && inModel() && key_ == "merges") {
            mode_ = Mode::Merges;
            return true;
        }
        stack_.push_back(place(json::array()));
        return true;
    }

    bool end_array() override
    {
        if (mode_ == Mode::MergePair) {
            if (pair_.size() != 2)
                throw Error("a merge is not a pair of tokens");
            onMerge(pair_[0], pair_[1]);
            mode_ = Mode::Merges;
        } else if (mode_ == Mode::Merges) {
            mode_ = Mode::Dom;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override
    {
        throw Error("invalid JSON at byte " + std::to_string(position) + ": " + e.what());
    }

private:
    enum class Mode { Dom, Vocab, Merges, MergePair };

    bool inModel() const { return model_ != nullptr && stack_.back() == model_; }

    template <class T>
    bool value(T&& v)
    {
        if (mode_ != Mode::Dom)
            throw Error("unexpected value in the vocabulary or merges");
        place(json(std::forward<T>(v)));
        return true;
    }

    json* place(json&& v)
    {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    Mode mode_ = Mode::Dom;
    std::vector<json*> stack_;
    json* model_ = nullptr;
    std::string key_;
    std::vector<std::string> pair_;
};

// The merges as read, before the vocabulary may be complete: the bytes of the
// left and right token side by side, so the merged token's bytes are the span
// of both.
struct MergeList {
    struct Entry {
        uint32_t offset;
        uint32_t leftLength;
        uint32_t rightLength;
    };
    std::string bytes;
    std::vector<Entry> entries;

    void add(const ByteLevel& byteLevel, std::string_view left, std::string_view right)
    {
        size_t offset = bytes.size();
        if (!byteLevel.decode(left, bytes)) {
            bytes.resize(offset);
            entries.push_back({0, 0, 0});  // refused by buildMerges
            return;
        }
        size_t middle = bytes.size();
        if (!byteLevel.decode(right, bytes) || bytes.size() > UINT32_MAX) {
            bytes.resize(offset);
            entries.push_back({0, 0, 0});
            return;
        }
        entries.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(middle - offset),
                           static_cast<uint32_t>(bytes.size() - middle)});
    }
};

// Resolves each merge to (left id, right id) -> (rank, merged id). About a
// million lookups in tables of several MB: hashes are computed a few merges
// ahead and their slots prefetched, and so are the merge table's slots. A
// merge whose two tokens or whose result are not in the vocabulary means a
// damaged file: it is refused, as the hub's own tokenizer library does.
void buildMerges(const MergeList& list, const TokenTable& tokens, MergeTable& merges)
{
    constexpr size_t ahead = 16, ring = 32;
    struct Hashes {
        uint32_t left, right, joined;
    };
    struct Resolved {
        int32_t left, right, result;
    };
    std::array<Hashes, ring> hashes{};
    std::array<Resolved, ring> resolved{};
    const size_t n = list.entries.size();
    merges.reserve(n);
    auto view = [&](size_t i, int part) {
        const auto& e = list.entries[i];
        const char* base = list.bytes.data() + e.offset;
        if (part == 0)
            return std::string_view(base, e.leftLength);
        if (part == 1)
            return std::string_view(base + e.leftLength, e.rightLength);
        return std::string_view(base, e.leftLength + e.rightLength);
    };
    for (size_t i = 0; i < n + 2 * ahead; ++i) {
        if (i < n && list.entries[i].leftLength > 0) {
            Hashes& h = hashes[i % ring];
            h = {TokenTable::hashOf(view(i, 0)), TokenTable::hashOf(view(i, 1)), TokenTable::hashOf(view(i, 2))};
            tokens.prefetch(h.left);
            tokens.prefetch(h.right);
            tokens.prefetch(h.joined);
        }
        if (size_t j = i - ahead; i >= ahead && j < n) {
            Resolved& r = resolved[j % ring];
            r = {-1, -1, -1};
            if (list.entries[j].leftLength > 0) {
                const Hashes& h = hashes[j % ring];
                auto left = tokens.find(view(j, 0), h.left), right = tokens.find(view(j, 1), h.right);
                auto joined = tokens.find(view(j, 2), h.joined);
                if (left && right && joined) {
                    r = {*left, *right, *joined};
                    merges.prefetch(r.left, r.right);
                }
            }
            if (r.result < 0)
                throw Error("merge " + std::to_string(j + 1) +
                            " of tokenizer.json names a token that is not in the vocabulary" +
                            (list.entries[j].leftLength > 0 ? " (\"" + std::string(view(j, 0).substr(0, 40)) +
                                     "\" + \"" + std::string(view(j, 1).substr(0, 40)) + "\")"
                                                            : std::string()));
        }
        if (size_t k = i - 2 * ahead; i >= 2 * ahead && k < n) {
            const Resolved& r = resolved[k % ring];
            merges.add(r.left, r.right, {static_cast<int32_t>(k), r.result});
        }
    }
}

}  // namespace

void TokenizerReader::read(Tokenizer& tok, const std::filesystem::path& tokenizerJson,
                           const std::filesystem::path& configJson)
{
    const ByteLevel& byteLevel = ByteLevel::instance();
    const TokenizerText text(tokenizerJson);

    tok.tokens_.reserve(0, text.size() / 10);
    MergeList mergeList;
    mergeList.bytes.reserve(text.size() / 2);
    mergeList.entries.reserve(text.size() / 25);

    Handler handler;
    std::string bytes;
    handler.onVocab = [&](std::string&& mapped, int32_t id) {
        bytes.clear();
        if (!byteLevel.decode(mapped, bytes))
            bytes = mapped;
        tok.addVocabularyToken(id, bytes);
    };
    handler.onMerge = [&](std::string_view a, std::string_view b) { mergeList.add(byteLevel, a, b); };
    try {
        JsonScanner::parse(text.begin(), text.end(), handler);
    } catch (...) {
        rethrowWithContext("invalid tokenizer.json");
    }
    tok.tokens_.reindex();
    buildMerges(mergeList, tok.tokens_, tok.merges_);

    const json& root = handler.root;
    if (!root.is_object() || !root.contains("model"))
        throw Error("tokenizer.json has no model");
    const json& model = root["model"];
    if (model.value("type", "BPE") != "BPE")
        throw Error("unsupported tokenizer model \"" + model.value("type", "") + "\"");
    if (tok.tokens_.size() == 0)
        throw Error("tokenizer.json has an empty vocabulary");
    tok.ignoreMerges_ = model.value("ignore_merges", false);
    if (root.contains("normalizer") && !root["normalizer"].is_null())
        throw Error("tokenizer normalizers are not supported");

    *tok.preTokenizer_ = PreTokenizer::fromJson(root.value("pre_tokenizer", json()));

    // Added tokens: their content is matched in the text before anything else.
    auto contentOf = [](const json& entry) {
        if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string())
            throw Error("an added token has no content");
        return entry["content"].get<std::string>();
    };
    if (root.contains("added_tokens") && !root["added_tokens"].is_null()) {
        if (!root["added_tokens"].is_array())
            throw Error("added_tokens in tokenizer.json is not a list");
        for (const auto& entry : root["added_tokens"]) {
            const std::string content = contentOf(entry);
            const std::string what = "added token \"" + content + "\"";
            if (!entry.contains("id"))
                throw Error(what + " has no id");
            tok.addToken(tokenId(entry["id"], what), content, true);
        }
    }

    json config = json::object();
    if (!configJson.empty() && std::filesystem::exists(configJson)) {
        try {
            config = json::parse(modelfile::read(configJson, modelfile::kMaxSmallFileBytes));
        } catch (const std::exception&) {
            rethrowWithContext("invalid tokenizer_config.json");
        }
        if (config.contains("added_tokens_decoder") && config["added_tokens_decoder"].is_object()) {
            // Keyed by the id, written as a string.
            for (const auto& [key, entry] : config["added_tokens_decoder"].items()) {
                const std::string content = contentOf(entry);
                uint64_t id = 0;
                auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
                if (key.empty() || ec != std::errc() || end != key.data() + key.size() || id > kMaxTokenId)
                    throw Error(
                        notATokenId("added token \"" + content + "\" of tokenizer_config.json", "\"" + key + "\""));
                tok.addToken(static_cast<int32_t>(id), content, true);
            }
        }
    }
    if (auto name = namedToken(config, "bos_token"))
        tok.bosId_ = tok.tokenID(*name);
    if (auto name = namedToken(config, "eos_token"))
        tok.eosId_ = tok.tokenID(*name);
    if (auto name = namedToken(config, "unk_token"))
        tok.unkId_ = tok.tokenID(*name);
    if (!tok.unkId_ && model.contains("unk_token") && model["unk_token"].is_string())
        tok.unkId_ = tok.tokenID(model["unk_token"].get<std::string>());
    tok.finish();
}

}  // namespace llm
