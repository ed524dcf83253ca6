#include "TokenizerWriter.h"

#include <cctype>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace makemodel {
namespace {

const char* kSampleText = "The quick brown fox jumps over the lazy dog. A model that runs on your own computer "
                          "keeps your conversations private: nothing you write leaves the machine. The weights of "
                          "the network are read from the files as they were published, and the answer is written "
                          "one token at a time. When the text is long, the prompt is processed in steps, and the "
                          "keys and values of every layer are kept for the tokens that follow. There are 24 heads "
                          "and 8 groups; it's fast, isn't it? We'll see what they've done. Numbers like 3072, 8192 "
                          "and 128256 appear in the configuration of the model.\n\nHello world! How are you today? "
                          "I am fine, thank you, and you? The weather is nice and the sun is shining over the hills.";

// GPT-2's reversible map of bytes to printable characters: (byte, UTF-8 string) in
// token-id order, printable bytes first.
std::vector<std::pair<int, std::string>> byteAlphabet()
{
    std::vector<int> bs;
    for (int b = '!'; b <= '~'; ++b)
        bs.push_back(b);
    for (int b = 0xa1; b <= 0xac; ++b)
        bs.push_back(b);
    for (int b = 0xae; b <= 0xff; ++b)
        bs.push_back(b);
    std::vector<int> cs = bs;
    std::vector<bool> seen(256, false);
    for (int b : bs)
        seen[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b)
        if (!seen[b]) {
            bs.push_back(b);
            cs.push_back(256 + n++);
        }
    std::vector<std::pair<int, std::string>> out;
    for (size_t i = 0; i < bs.size(); ++i) {
        int c = cs[i];
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += static_cast<char>(0xc0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3f));
        }
        out.emplace_back(bs[i], s);
    }
    return out;
}

uint64_t mix(uint64_t& s)
{
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

TokenizerWriter::TokenizerWriter(int vocabSize, uint64_t seed)
{
    specialCount_ = vocabSize >= 4096 ? 256 : 16;
    if (vocabSize < 256 + specialCount_)
        throw std::runtime_error("the vocabulary must hold at least " + std::to_string(256 + specialCount_) +
                                 " tokens");
    specialBase_ = vocabSize - specialCount_;
    for (const auto& [byte, token] : byteAlphabet())
        vocab_.push_back(token);
    learnMerges(specialBase_, seed);
}

void TokenizerWriter::learnMerges(int baseSize, uint64_t seed)
{
    std::vector<std::string> map(256);
    for (const auto& [byte, token] : byteAlphabet())
        map[byte] = token;
    // words as the split pattern would cut them: letters with their leading space
    std::map<std::vector<std::string>, int> words;
    std::string text = kSampleText;
    size_t i = 0;
    while (i < text.size()) {
        std::vector<std::string> w;
        if (text[i] == ' ')
            w.push_back(map[static_cast<unsigned char>(text[i++])]);
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            w.push_back(map[static_cast<unsigned char>(text[i++])]);
        if (w.empty() || (w.size() == 1 && text[i - 1] == ' '))
            w.push_back(map[static_cast<unsigned char>(text[i++])]);
        ++words[w];
    }
    std::unordered_set<std::string> known(vocab_.begin(), vocab_.end());
    while (static_cast<int>(vocab_.size()) < baseSize) {
        std::map<std::pair<std::string, std::string>, int> pairs;
        for (const auto& [w, n] : words)
            for (size_t k = 0; k + 1 < w.size(); ++k)
                pairs[{w[k], w[k + 1]}] += n;
        std::pair<std::string, std::string> best;
        int bestCount = 1;
        for (const auto& [p, n] : pairs)
            if (n > bestCount && !known.count(p.first + p.second)) {
                best = p;
                bestCount = n;
            }
        if (bestCount < 2)
            break;
        merges_.push_back(best.first + " " + best.second);
        vocab_.push_back(best.first + best.second);
        known.insert(vocab_.back());
        std::map<std::vector<std::string>, int> next;
        for (const auto& [w, n] : words) {
            std::vector<std::string> m;
            for (size_t k = 0; k < w.size(); ++k) {
                if (k + 1 < w.size() && w[k] == best.first && w[k + 1] == best.second) {
                    m.push_back(vocab_.back());
                    ++k;
                } else {
                    m.push_back(w[k]);
                }
            }
            next[m] += n;
        }
        words.swap(next);
    }
    // a larger vocabulary: merge pairs of existing tokens, deterministically from the seed
    uint64_t s = seed * 0x2545f4914f6cdd1dull + 1;
    while (static_cast<int>(vocab_.size()) < baseSize) {
        const std::string& a = vocab_[mix(s) % vocab_.size()];
        const std::string& b = vocab_[mix(s) % vocab_.size()];
        if (b.rfind("\xc4\xa0", 0) == 0 || a.size() + b.size() > 24)  // no leading space inside
            continue;
        std::string joined = a + b;
        if (!known.insert(joined).second)
            continue;
        merges_.push_back(a + " " + b);
        vocab_.push_back(joined);
    }
}

std::string TokenizerWriter::specialName(int index)
{
    static const char* named[] = {"<|begin_of_text|>",
                                  "<|end_of_text|>",
                                  "<|reserved_special_token_0|>",
                                  "<|reserved_special_token_1|>",
                                  "<|finetune_right_pad_id|>",
                                  "<|reserved_special_token_2|>",
                                  "<|start_header_id|>",
                                  "<|end_header_id|>",
                                  "<|eom_id|>",
                                  "<|eot_id|>",
                                  "<|python_tag|>"};
    if (index < 11)
        return named[index];
    return "<|reserved_special_token_" + std::to_string(index - 8) + "|>";
}

void TokenizerWriter::write(const std::filesystem::path& dir, const std::string& chatTemplate) const
{
    using nlohmann::ordered_json;
    auto object = [](std::initializer_list<std::pair<const char*, ordered_json>> items) {
        ordered_json o = ordered_json::object();
        for (const auto& [k, v] : items)
            o[k] = v;
        return o;
    };
    auto save = [&](const char* name, const ordered_json& j) {
        std::ofstream f(dir / name, std::ios::binary);
        f << j.dump(2);
        if (!f)
            throw std::runtime_error(std::string("cannot write ") + name);
    };

    ordered_json added = ordered_json::array();
    ordered_json decoder = ordered_json::object();
    for (int i = 0; i < specialCount_; ++i) {
        std::string name = specialName(i);
        ordered_json a = ordered_json::object();
        a["id"] = specialBase_ + i;
        a["content"] = name;
        a["single_word"] = false;
        a["lstrip"] = false;
        a["rstrip"] = false;
        a["normalized"] = false;
        a["special"] = true;
        added.push_back(a);
        ordered_json d = ordered_json::object();
        d["content"] = name;
        d["lstrip"] = false;
        d["normalized"] = false;
        d["rstrip"] = false;
        d["single_word"] = false;
        d["special"] = true;
        decoder[std::to_string(specialBase_ + i)] = d;
    }
    ordered_json vocab = ordered_json::object();
    for (size_t id = 0; id < vocab_.size(); ++id)
        vocab[vocab_[id]] = id;

    const std::string bos = specialName(0);
    const std::string pattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    ordered_json split = object(
        {{"type", "Split"}, {"pattern", object({{"Regex", pattern}})}, {"behavior", "Isolated"}, {"invert", false}});
    ordered_json byteLevel =
        object({{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}});
    ordered_json special = object({{"SpecialToken", object({{"id", bos}, {"type_id", 0}})}});
    ordered_json sequenceA = object({{"Sequence", object({{"id", "A"}, {"type_id", 0}})}});
    ordered_json special1 = object({{"SpecialToken", object({{"id", bos}, {"type_id", 1}})}});
    ordered_json sequenceB = object({{"Sequence", object({{"id", "B"}, {"type_id", 1}})}});
    ordered_json templateProcessing = object({{"type", "TemplateProcessing"},
                                              {"single", ordered_json::array({special, sequenceA})},
                                              {"pair", ordered_json::array({special, sequenceA, special1, sequenceB})},
                                              {"special_tokens",
                                               object({{bos.c_str(),
                                                        object({{"id", bos},
                                                                {"ids", ordered_json::array({specialBase_})},
                                                                {"tokens", ordered_json::array({bos})}})}})}});
    ordered_json tokenizer = object({
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", object({{"type", "Sequence"}, {"pretokenizers", ordered_json::array({split, byteLevel})}})},
        {"post_processor",
         object({{"type", "Sequence"},
                 {"processors",
                  ordered_json::array({object({{"type", "ByteLevel"},
                                               {"add_prefix_space", true},
                                               {"trim_offsets", false},
                                               {"use_regex", true}}),
                                       templateProcessing})}})},
        {"decoder",
         object({{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}})},
        {"model",
         object({{"type", "BPE"},
                 {"dropout", nullptr},
                 {"unk_token", nullptr},
                 {"continuing_subword_prefix", nullptr},
                 {"end_of_word_suffix", nullptr},
                 {"fuse_unk", false},
                 {"byte_fallback", false},
                 {"ignore_merges", true},
                 {"vocab", vocab},
                 {"merges", merges_}})},
    });
    save("tokenizer.json", tokenizer);

    const std::string eos = specialName(9);
    ordered_json config = object({{"added_tokens_decoder", decoder},
                                  {"bos_token", bos},
                                  {"chat_template", chatTemplate},
                                  {"clean_up_tokenization_spaces", true},
                                  {"eos_token", eos},
                                  {"model_input_names", ordered_json::array({"input_ids", "attention_mask"})},
                                  {"model_max_length", 131072},
                                  {"tokenizer_class", "PreTrainedTokenizerFast"}});
    save("tokenizer_config.json", config);

    auto entry = [&](const std::string& content) {
        return object({{"content", content},
                       {"lstrip", false},
                       {"normalized", false},
                       {"rstrip", false},
                       {"single_word", false}});
    };
    save("special_tokens_map.json", object({{"bos_token", entry(bos)}, {"eos_token", entry(eos)}}));
}

}  // namespace makemodel
