#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace makemodel {

// The tokenizer files of a generated model: a small but valid byte-level BPE
// tokenizer.json (the 256 byte tokens in the GPT-2 byte-to-unicode map, merges learnt
// from a built-in English text and, when the vocabulary is larger, further merges of
// existing tokens), the Llama 3 split pattern and special tokens placed after the base
// vocabulary, plus tokenizer_config.json (with the chat template) and
// special_tokens_map.json.
class TokenizerWriter {
public:
    TokenizerWriter(int vocabSize, uint64_t seed);

    int bosID() const { return specialBase_; }
    std::vector<int32_t> eosIds() const { return {specialBase_ + 1, specialBase_ + 8, specialBase_ + 9}; }

    void write(const std::filesystem::path& dir, const std::string& chatTemplate) const;

private:
    void learnMerges(int baseSize, uint64_t seed);
    static std::string specialName(int index);

    std::vector<std::string> vocab_;  // id -> token, base vocabulary
    std::vector<std::string> merges_;  // "left right", by rank
    int specialBase_ = 0;
    int specialCount_ = 0;
};

}  // namespace makemodel
