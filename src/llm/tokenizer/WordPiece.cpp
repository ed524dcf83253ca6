/*
 * Turns text into token ids with the vocabulary and rules of a BERT tokenizer.json. load fills one
 * instance from the parsed JSON and refuses a file whose model, normalizer, pre-tokenizer or
 * post-processor is of another kind. encode calls pieces, which cuts the text at the added tokens
 * and hands each stretch between them to encodeStretch; that has text_ split it into words, and
 * encodeWord matches each word against the vocabulary. One id vector is passed down this chain and
 * appended to, so the ids keep the order of the text.
 */
#include "llm/tokenizer/WordPiece.h"

#include "llm/Error.h"
#include "llm/ModelFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace llm {

namespace {

using json = nlohmann::json;

// Returns a reference into node, so the parsed tree must outlive the result. A key whose value is
// null counts as present, which is why load tests the normalizer and pre-tokenizer for null
// itself.
const json& member(const json& node, const char* key, const std::string& where)
{
    if (!node.is_object() || !node.contains(key))
        throw Error(where + " has no \"" + key + "\"");
    return node.at(key);
}

// An absent key and a null both give `otherwise`; another type is an error rather than being read
// as false.
bool flag(const json& node, const char* key, bool otherwise)
{
    const auto it = node.find(key);
    if (it == node.end() || it->is_null())
        return otherwise;
    if (!it->is_boolean())
        throw Error(std::string("the normalizer's \"") + key + "\" is not true, false or null");
    return it->get<bool>();
}

int32_t tokenId(const json& id, const std::string& what)
{
    // The parser stores whole numbers from 0 up as unsigned, so -1 and 5.0 both fail here. The
    // upper bound keeps the cast, and the value + 1 that load computes for idSpace_, within
    // int32_t.
    if (id.is_number_unsigned() && id.get<uint64_t>() <= 10'000'000)
        return static_cast<int32_t>(id.get<uint64_t>());
    throw Error(what + " has the id " + id.dump() + ", which is not a whole number from 0 to 10000000");
}

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "né" is three bytes,
// of which two start a character, so the result is 2.
std::size_t characters(std::string_view s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The id of a special token of the post-processor, "[CLS]" in {"SpecialToken": {"id": "[CLS]"}}
// and in its "special_tokens" table.
int32_t specialToken(const json& processor, const json& item)
{
    const std::string name = member(member(item, "SpecialToken", "a special token"), "id", "a special token");
    const json& ids = member(member(member(processor, "special_tokens", "the post-processor"), name.c_str(),
                                    "the post-processor's special tokens"),
                             "ids", "special token " + name);
    // The table allows a list of ids for one special token, but cls_ and sep_ hold a single id
    // each.
    if (!ids.is_array() || ids.size() != 1)
        throw Error("special token " + name + " is not one token");
    return tokenId(ids[0], "special token " + name);
}

}  // namespace

WordPiece::~WordPiece() = default;

std::unique_ptr<WordPiece> WordPiece::load(const std::filesystem::path& tokenizerJson)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<WordPiece> t(new WordPiece());
    try {
        const json root = json::parse(modelfile::read(tokenizerJson, modelfile::kMaxTokenizerBytes));

        const json& model = member(root, "model", "tokenizer.json");
        if (member(model, "type", "the model") != "WordPiece")
            throw Error("the model is " + model.at("type").dump() + ", not WordPiece");
        for (const auto& [piece, id] : member(model, "vocab", "the model").items()) {
            const int32_t value = tokenId(id, "vocabulary entry " + piece);
            t->vocabulary_.emplace(piece, value);
            // Measured in bytes, with the continuing prefix counted where a piece has one;
            // encodeWord uses it to bound its first candidate.
            t->longestPiece_ = std::max(t->longestPiece_, piece.size());
            t->idSpace_ = std::max(t->idSpace_, value + 1);
        }
        t->prefix_ = member(model, "continuing_subword_prefix", "the model").get<std::string>();
        t->maxWordCharacters_ = member(model, "max_input_chars_per_word", "the model").get<std::size_t>();
        const std::string unk = member(model, "unk_token", "the model").get<std::string>();
        const auto unkEntry = t->vocabulary_.find(unk);
        // encodeWord falls back on unk_ for words it cannot cut, so a vocabulary without that
        // token is refused here rather than at the first such word.
        if (unkEntry == t->vocabulary_.end())
            throw Error("the unknown token " + unk + " is not in the vocabulary");
        t->unk_ = unkEntry->second;

        const json& normalizer = member(root, "normalizer", "tokenizer.json");
        if (normalizer.is_null() || member(normalizer, "type", "the normalizer") != "BertNormalizer")
            throw Error("the normalizer is " + normalizer.dump(-1).substr(0, 80) + ", not BertNormalizer");
        t->text_.cleanText = flag(normalizer, "clean_text", true);
        t->text_.chineseCharacters = flag(normalizer, "handle_chinese_chars", true);
        t->text_.lowercase = flag(normalizer, "lowercase", true);
        // Needs lowercase to be set already: a missing or null strip_accents follows it, so
        // lowercase true with strip_accents null strips accents.
        t->text_.stripAccents = flag(normalizer, "strip_accents", t->text_.lowercase);

        const json& preTokenizer = member(root, "pre_tokenizer", "tokenizer.json");
        if (preTokenizer.is_null() || member(preTokenizer, "type", "the pre-tokenizer") != "BertPreTokenizer")
            throw Error("the pre-tokenizer is " + preTokenizer.dump(-1).substr(0, 80) + ", not BertPreTokenizer");

        // [CLS] A [SEP], as TemplateProcessing or BertProcessing writes it.
        const json& processor = member(root, "post_processor", "tokenizer.json");
        const std::string kind = member(processor, "type", "the post-processor");
        if (kind == "TemplateProcessing") {
            const json& single = member(processor, "single", "the post-processor");
            if (!single.is_array() || single.size() != 3 || !single[1].contains("Sequence"))
                throw Error("the post-processor's template for one text is not [CLS] text [SEP]");
            t->cls_ = specialToken(processor, single[0]);
            t->sep_ = specialToken(processor, single[2]);
        } else if (kind == "BertProcessing") {
            // Here "cls" and "sep" are pairs of text and id, such as ["[CLS]", 101], so the id is
            // element 1. A shorter array makes at() throw a json exception, which the handler
            // below turns into an Error.
            t->cls_ = tokenId(member(processor, "cls", "the post-processor").at(1), "the classification token");
            t->sep_ = tokenId(member(processor, "sep", "the post-processor").at(1), "the separator token");
        } else {
            throw Error("the post-processor is " + kind + ", not TemplateProcessing or BertProcessing");
        }

        for (const json& added : member(root, "added_tokens", "tokenizer.json")) {
            const std::string content = member(added, "content", "an added token");
            // pieces compares added tokens byte for byte with the raw text, so a token that asks
            // for one of these other ways of matching is refused instead of being matched
            // differently.
            for (const char* key : {"single_word", "lstrip", "rstrip", "normalized"})
                if (flag(added, key, false))
                    throw Error("the added token " + content + " is matched with \"" + key +
                                "\", which this tokenizer does not do");
            t->addedTokens_.emplace_back(content, tokenId(member(added, "id", "an added token"), content));
        }
        // pieces takes the first token that fits, so the longer must come first: with "<a>" and
        // "<a><b>", the text "<a><b>" has to give the second. Tokens of equal length keep the
        // file's order.
        std::stable_sort(t->addedTokens_.begin(), t->addedTokens_.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        // Added tokens may have ids above those of the vocabulary, so they can raise idSpace_ too.
        for (const auto& added : t->addedTokens_)
            t->idSpace_ = std::max(t->idSpace_, added.second + 1);
    } catch (const json::exception& e) {
        throw Error("error loading the tokenizer " + tokenizerJson.string() + ": " + e.what());
    } catch (const Error&) {
        rethrowWithContext("error loading the tokenizer " + tokenizerJson.string());
    }
    return t;
}

// Scans byte by byte, with `from` marking the start of the text not yet encoded. In "a[SEP]b" the
// token matches at 1: "a" is encoded, the token's id is pushed, `at` and `from` become 6, and "b"
// is encoded after the loop.
std::vector<int32_t> WordPiece::pieces(std::string_view text) const
{
    std::vector<int32_t> ids;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto added = std::find_if(addedTokens_.begin(), addedTokens_.end(), [&](const auto& token) {
            // An empty token would match everywhere without moving `at`, and the loop would not
            // end.
            return !token.first.empty() && text.compare(at, token.first.size(), token.first) == 0;
        });
        if (added == addedTokens_.end()) {
            ++at;
            continue;
        }
        encodeStretch(text.substr(from, at - from), ids);
        ids.push_back(added->second);
        at += added->first.size();
        from = at;
    }
    encodeStretch(text.substr(from), ids);
    return ids;
}

std::vector<int32_t> WordPiece::encode(std::string_view text, std::size_t maxTokens) const
{
    std::vector<int32_t> ids = pieces(text);
    // Two places are kept for the classification and separator tokens: a maxTokens of 512 leaves
    // room for 510 pieces. Below 2 the room is 0 rather than a wrapped-around huge number.
    const std::size_t room = maxTokens >= 2 ? maxTokens - 2 : 0;
    if (ids.size() > room)
        ids.resize(room);
    ids.insert(ids.begin(), cls_);
    ids.push_back(sep_);
    return ids;
}

void WordPiece::encodeStretch(std::string_view text, std::vector<int32_t>& ids) const
{
    if (text.empty())
        return;
    std::vector<std::string> words;
    text_.words(text, words);
    for (const std::string& word : words)
        encodeWord(word, ids);
}

// Greedy longest match from the left: at each start the end moves back until the vocabulary has
// the candidate, and the next piece starts where that one ended.
void WordPiece::encodeWord(const std::string& word, std::vector<int32_t>& ids) const
{
    if (characters(word) > maxWordCharacters_) {
        ids.push_back(unk_);
        return;
    }
    const std::size_t before = ids.size();
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
        const std::size_t prefix = start > 0 ? prefix_.size() : 0;
        // No piece is longer than longestPiece_, so longer candidates need no lookup. After the
        // first piece the prefix uses up part of that length: with a longest piece of 10 bytes and
        // the prefix "##", at most 8 bytes of the word are tried.
        std::size_t end = std::min(word.size(), start + longestPiece_ - prefix);
        int32_t found = -1;
        for (; end > start; --end) {
            if (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80)
                continue;  // not the end of a character
            candidate.assign(start > 0 ? prefix_ : std::string());
            candidate.append(word, start, end - start);
            if (const auto it = vocabulary_.find(candidate); it != vocabulary_.end()) {
                found = it->second;
                break;
            }
        }
        // One uncovered stretch makes the whole word unknown, so the pieces already pushed for it
        // are dropped; ids of earlier words, below `before`, stay.
        if (found < 0) {
            ids.resize(before);
            ids.push_back(unk_);
            return;
        }
        ids.push_back(found);
        start = end;
    }
}

}  // namespace llm
