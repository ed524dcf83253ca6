#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace makeencoder {

// The tokenizer.json of a BERT WordPiece tokenizer as the hub's sentence-transformers
// repositories publish it, for the vocabulary `vocab`, whose first five entries are [PAD], [UNK],
// [CLS], [SEP] and [MASK]: the BERT normaliser (lower case, accents kept), pre-tokenizer and
// decoder, [CLS] ... [SEP] around a text, pieces continued with "##". ondrel-make-encoder writes
// it; the WordPiece tests read it with their own vocabulary.
inline nlohmann::ordered_json bertTokenizerJson(const std::vector<std::string>& vocab)
{
    nlohmann::ordered_json added = nlohmann::ordered_json::array();
    for (int id = 0; id < 5; ++id)
        added.push_back({{"id", id},
                         {"content", vocab[id]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    nlohmann::ordered_json pieces = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < vocab.size(); ++i)
        pieces[vocab[i]] = i;
    return {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", added},
            {"normalizer",
             {{"type", "BertNormalizer"},
              {"clean_text", true},
              {"handle_chinese_chars", true},
              {"strip_accents", nullptr},
              {"lowercase", true}}},
            {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
            {"post_processor",
             {{"type", "TemplateProcessing"},
              {"single",
               {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
              {"pair", nlohmann::ordered_json::array()},
              {"special_tokens",
               {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
                {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
            {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
            {"model",
             {{"type", "WordPiece"},
              {"unk_token", "[UNK]"},
              {"continuing_subword_prefix", "##"},
              {"max_input_chars_per_word", 100},
              {"vocab", pieces}}}};
}

}  // namespace makeencoder
