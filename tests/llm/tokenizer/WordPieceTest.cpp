// The WordPiece tokenizer on a small tokenizer.json written here: a table of texts and the
// pieces the BERT tokenizers give them (checked against the tokenizers package on the same
// vocabulary), the cut to the model's longest input, and the files it refuses.
#include "llm/tokenizer/WordPiece.h"
#include "llm/Error.h"

#include "TestFiles.h"
#include "make-encoder/BertTokenizerJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

const std::vector<std::string> kVocabulary = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", ",", "!", "un", "##aff", "##able", "##a",
    "cafe", "naive", "日", "本", "x", "y", "[", "]", "sep", "a", "##b", "b", "σ", "##α", "##σ", "i", "##stanbul",
    "st", "##ra", "##ße", "##ß", "ﬁ", "##nan", "##ce", "the", "##s", "1", "##2", "##3", ".", "€", "ab"};

// The tokenizer.json ondrel-make-encoder writes, with this vocabulary.
json tokenizerJson()
{
    return makeencoder::bertTokenizerJson(kVocabulary);
}

class WordPieceTest : public ::testing::Test {
protected:
    std::filesystem::path write(const json& j)
    {
        const std::filesystem::path path = folder_ / ("tokenizer-" + std::to_string(files_++) + ".json");
        std::ofstream(path) << j.dump();
        return path;
    }

    std::vector<std::string> pieces(const llm::WordPiece& t, const std::string& text)
    {
        std::vector<std::string> out;
        for (int32_t id : t.pieces(text))
            out.push_back(kVocabulary.at(static_cast<std::size_t>(id)));
        return out;
    }

    int files_ = 0;
    testfiles::TemporaryFolder folder_{"ondrel-wordpiece"};
};

struct Case {
    const char* text;
    std::vector<std::string> pieces;
};

TEST_F(WordPieceTest, TextsGiveThePiecesOfTheBertTokenizers)
{
    const auto t = llm::WordPiece::load(write(tokenizerJson()));
    const Case cases[] = {
        {"Hello, World!", {"hello", ",", "world", "!"}},
        {"unaffable", {"un", "##aff", "##able"}},  // the longest piece first, from the left
        {"unaffa", {"un", "##aff", "##a"}},
        {"unaffq", {"[UNK]"}},  // a stretch no piece covers: the whole word is unknown
        {"Café NAÏVE", {"cafe", "naive"}},  // accents stripped, then lower case
        {"Cafe\u0301", {"cafe"}},  // a combining accent as well
        {"日本語", {"日", "本", "[UNK]"}},  // each ideograph a word of its own
        {"x[SEP]y", {"x", "[SEP]", "y"}},  // added tokens as written, not normalised
        {"x [sep] y", {"x", "[", "sep", "]", "y"}},
        {"a\u200bb a\u00adb a\x01" "b", {"ab", "ab", "ab"}},  // format and control characters go
        {"a\u00a0b\u3000a\u2028b", {"a", "b", "a", "b"}},  // every white space separates
        {"a\tb\r\nb", {"a", "b", "b"}},
        {"ΣΑΣ", {"σ", "##α", "##σ"}},  // one character at a time: no final sigma
        {"İstanbul", {"i", "##stanbul"}},
        {"Straße", {"st", "##ra", "##ße"}},
        {"ﬁnance", {"ﬁ", "##nan", "##ce"}},  // no compatibility decomposition
        {"1,123.", {"1", ",", "1", "##2", "##3", "."}},
        {"€", {"€"}},  // Sc is not punctuation: part of a word
        {"", {}},
        {" \t\n ", {}},
        {"\ufffd\u0000", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pieces(*t, c.text), c.pieces) << c.text;

    const std::string hundred = "a" + std::string(99, 'b'), longer = hundred + "b";
    // A word's length limit counts characters: 100 are still split into pieces ("ab" and 98
    // "##b"), 101 are unknown.
    EXPECT_EQ(t->pieces(hundred).size(), 99u);
    EXPECT_EQ(pieces(*t, longer), std::vector<std::string>{"[UNK]"});
}

TEST_F(WordPieceTest, EncodingAddsTheMarkersAndCutsToTheLongestInput)
{
    const auto t = llm::WordPiece::load(write(tokenizerJson()));
    EXPECT_EQ(t->encode("", 8), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(t->encode("hello world", 8), (std::vector<int32_t>{2, 5, 6, 3}));
    EXPECT_EQ(t->encode("hello world ! hello world", 5), (std::vector<int32_t>{2, 5, 6, 8, 3}));
    EXPECT_EQ(t->encode("hello world", 2), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(t->classificationToken(), 2);
    EXPECT_EQ(t->separatorToken(), 3);
    EXPECT_EQ(t->idSpace(), static_cast<int32_t>(kVocabulary.size()));
}

TEST_F(WordPieceTest, KeepsAccentsAndCaseWhenTheNormaliserSaysSo)
{
    json j = tokenizerJson();
    j["normalizer"]["lowercase"] = false;
    const auto keep = llm::WordPiece::load(write(j));
    EXPECT_EQ(pieces(*keep, "hello Hello"), (std::vector<std::string>{"hello", "[UNK]"}));
    EXPECT_EQ(pieces(*keep, "cafe café"), (std::vector<std::string>{"cafe", "[UNK]"}))
        << "strip_accents null follows lowercase";
    j["normalizer"]["strip_accents"] = true;
    EXPECT_EQ(pieces(*llm::WordPiece::load(write(j)), "café"), std::vector<std::string>{"cafe"});
}

TEST_F(WordPieceTest, RefusesWhatItWouldTokenizeDifferently)
{
    struct Refusal {
        const char* change;
        const char* message;
    };
    const Refusal refusals[] = {
        {R"({"model": {"type": "BPE"}})", "not WordPiece"},
        {R"({"normalizer": {"type": "NFKC"}})", "not BertNormalizer"},
        {R"({"pre_tokenizer": {"type": "Whitespace"}})", "not BertPreTokenizer"},
        {R"({"post_processor": {"type": "RobertaProcessing"}})", "not TemplateProcessing"},
        {R"({"model": {"unk_token": "<unk>"}})", "unknown token <unk>"},
    };
    for (const Refusal& r : refusals) {
        json j = tokenizerJson();
        j.merge_patch(json::parse(r.change));
        try {
            llm::WordPiece::load(write(j));
            ADD_FAILURE() << r.change << " was accepted";
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    json stripped = tokenizerJson();
    stripped["added_tokens"][3]["lstrip"] = true;
    EXPECT_THROW(llm::WordPiece::load(write(stripped)), llm::Error);
}

}  // namespace
