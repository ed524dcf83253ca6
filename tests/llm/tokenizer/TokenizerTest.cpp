/*
 * Checks tokenization against reference ids and pieces, turns ids back into text, and expects
 * damaged or unsupported tokenizer data to be refused with an error that says what is wrong. The
 * tests on real data share one Llama 3 tokenizer, loaded on first use and then only read. The
 * others write a small tokenizer.json into a temporary folder and load that folder, so the file
 * has to be closed before the load. The pre-tokenizer tests need no files: they build the stages
 * from a JSON node and compare the pieces. A refusal test records a failure if the call returns,
 * and otherwise looks for a fragment of the message in the caught llm::Error.
 */
#include "llm/tokenizer/Tokenizer.h"
#include "llm/Error.h"
#include "llm/tokenizer/ByteLevel.h"
#include "llm/tokenizer/PreTokenizer.h"

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::filesystem::path kData = std::filesystem::path(ONDREL_TESTDATA_DIR) / "tokenizer";

using testfiles::readFile;

// The function-local static loads the two files on the first call and keeps the result for the
// whole process, so later tests don't pay for the load again. If the load throws, the static stays
// uninitialised and the next call tries again, so each test that needs it reports the error
// itself.
const llm::Tokenizer& llama3()
{
    static auto tokenizer =
        llm::Tokenizer::fromFiles(kData / "llama3-tokenizer.json", kData / "llama3-tokenizer_config.json");
    return *tokenizer;
}

std::vector<int32_t> parseIds(const std::string& line)
{
    std::vector<int32_t> ids;
    std::istringstream in(line);
    // Extraction skips blanks and stops at the end of the line or at the first thing that is not
    // an int32_t. A blank line therefore gives an empty list, which is what an empty text should
    // encode to.
    for (int32_t id; in >> id;)
        ids.push_back(id);
    return ids;
}

// llama.cpp's reference tokenizations: 46 texts, one line of ids each.
TEST(Tokenizer, ReproducesReferenceTokenizations)
{
    std::string inputs = readFile(kData / "ggml-vocab-llama-bpe.gguf.inp");
    std::istringstream outputs(readFile(kData / "ggml-vocab-llama-bpe.gguf.out"));
    const std::string separator = "\n__ggml_vocab_test__\n";
    size_t start = 0, cases = 0;
    // Each text ends at a separator, and whatever follows the last one is not a case. The
    // separator includes its own two newlines, so newlines that belong to a text stay in it. It is
    // 21 bytes long: a 2-byte text at offset 0 has its end at 2, and the next text starts at 23.
    for (size_t end; (end = inputs.find(separator, start)) != std::string::npos; start = end + separator.size()) {
        std::string text = inputs.substr(start, end - start);
        std::string line;
        // Texts and id lines are paired only by their order, so a missing line ends the test:
        // there would be nothing to compare this text or the later ones with.
        ASSERT_TRUE(std::getline(outputs, line));
        auto ids = llama3().encode(text);
        EXPECT_EQ(ids, parseIds(line)) << "text: \"" << text << "\"";
        EXPECT_EQ(llama3().decode(ids), text);
        ++cases;
    }
    // Without this count, an empty input file or a changed separator would let the test pass with
    // nothing compared.
    EXPECT_EQ(cases, 46u);
}

TEST(Tokenizer, ReproducesMetaVectors)
{
    auto vectors = nlohmann::json::parse(readFile(kData / "meta-llama-models.test_tokenizer.vectors.json"));
    for (const auto& c : vectors["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // A decode case supplies ids and checks that direction alone. Every other op starts from
        // text and is checked both ways: the ids must match, and decoding them must give the text
        // back.
        if (c["op"] == "decode") {
            EXPECT_EQ(llama3().decode(c["ids"].get<std::vector<int32_t>>()), c["expected_text"].get<std::string>());
        } else {
            auto text = c["as_text"].get<std::string>();
            auto ids = llama3().encode(text);
            EXPECT_EQ(ids, c["expected_ids"].get<std::vector<int32_t>>());
            EXPECT_EQ(llama3().decode(ids), text);
        }
    }
}

TEST(Tokenizer, NamedTokensComeFromTheConfig)
{
    EXPECT_EQ(llama3().bosTokenID(), 128000);
    EXPECT_EQ(llama3().eosTokenID(), 128009);
    // A role that has no token is reported as an empty optional, not as some id that could be
    // mistaken for a real one.
    EXPECT_EQ(llama3().unkTokenID(), std::nullopt);
    EXPECT_EQ(llama3().tokenID("<|start_header_id|>"), 128006);
    // One past the highest id: Llama 3 has 128000 ordinary tokens followed by 256 special ones, so
    // its ids run from 0 to 128255.
    EXPECT_EQ(llama3().idSpace(), 128256);
}

TEST(Tokenizer, SpecialMarkersInTextBecomeTheirIdsAndNoBeginIsAdded)
{
    auto ids = llama3().encode("<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|eot_id");
    std::vector<int32_t> head(ids.begin(), ids.begin() + 3);
    EXPECT_EQ(head, (std::vector<int32_t>{128006, 882, 128007}));
    // The first three ids are the header, then the blank line and "Hi" take one id each at
    // positions 3 and 4, which puts the end marker at 5.
    EXPECT_EQ(ids[5], 128009);
    EXPECT_NE(ids.back(), 128009);  // an unfinished marker is plain text
    EXPECT_EQ(llama3().decode(ids), "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|eot_id");
    EXPECT_NE(llama3().encode("Hi").front(), 128000);
}

TEST(Tokenizer, RoundTripsAwkwardText)
{
    // Some of these catch changes a reader would not see. The accented letters come both as a base
    // letter with combining marks and as one precomposed character, so any Unicode normalisation
    // would alter the bytes. The emoji include joined sequences and a skin tone, and the long runs
    // of spaces and newlines put thousands of bytes of white space in a row. The last text must
    // come back with its special markers spelled out.
    const std::string texts[] = {
        "",
        "   leading and trailing   ",
        "\t\t\n\n\r\n  \n",
        "12345678901234567890 3.14159 -42",
        "I'M HE'S they'Ll WE'VE you'D It'S",
        "👋🏽 👨‍👩‍👧‍👦 🇯🇵 🦙 你好，世界 こんにちは 안녕하세요",
        "e\xCC\x81 vs \xC3\xA9, n\xCC\x83, a\xCC\x88\xCC\x81",
        std::string(5000, ' ') + "x" + std::string(3000, '\n'),
        "<|begin_of_text|><|reserved_special_token_100|>text<|end_of_text|>",
    };
    for (const auto& text : texts)
        EXPECT_EQ(llama3().decode(llama3().encode(text)), text) << text;
}

TEST(Tokenizer, InvalidUtf8DecodesAsReplacementCharacters)
{
    // 0xF0 0x9F 0xA6 is an incomplete 4-byte sequence: one U+FFFD for it.
    auto partial = llama3().encode("\xF0\x9F\xA6\x99");  // 🦙, split over byte tokens
    // The emoji has to be spread over several tokens for the cut below to fall inside it. With a
    // single token, the cut would leave no ids and nothing to decode.
    ASSERT_GT(partial.size(), 1u);
    std::vector<int32_t> cut(partial.begin(), partial.end() - 1);
    auto text = llama3().decode(cut);
    // U+FFFD is three bytes in UTF-8. Only the end of the text is compared, because that is where
    // the incomplete sequence lies.
    EXPECT_EQ(text.substr(text.size() - 3), "\xEF\xBF\xBD");
    // The literals are split because a hex escape takes every hex digit that follows it: written
    // together, the "b" would become part of the escape. The valid letters on both sides of the
    // bad byte must survive.
    EXPECT_EQ(llama3().decode(llama3().encode("a\xFF"
                                              "b")),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Tokenizer, MergesInBothFileFormsGiveTheSameTokens)
{
    const testfiles::TemporaryFolder folder("ondrel-tokenizer-merges");
    const std::filesystem::path& dir = folder.path();
    const std::string vocab = R"({"a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5,"Ġ":6})";
    for (const std::string merges : {R"(["a b", "ab c", "b c"])", R"([["a","b"],["ab","c"],["b","c"]])"}) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the load reads it. Opening it again for the second form replaces the
        // first one's contents.
        std::ofstream(dir / "tokenizer.json")
            << R"({"added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true},
                  "model":{"type":"BPE","ignore_merges":false,"vocab":)"
            << vocab << R"(,"merges":)" << merges << "}}";
        auto tokenizer = llm::Tokenizer::load(dir);
        // The earliest merge in the list goes first: "a b" gives ab, then "ab c" gives abc, id 5.
        // Had "b c" gone first, the result would have been a and bc, ids 0 and 4.
        EXPECT_EQ(tokenizer->encode("abc"), (std::vector<int32_t>{5})) << merges;
        // "a b" is applied first again, leaving b, c, ab. "ab c" finds no such neighbours, so "b
        // c" is next and gives bc, ab: ids 4 and 3.
        EXPECT_EQ(tokenizer->encode("bcab"), (std::vector<int32_t>{4, 3})) << merges;
    }
}

// A merge is a pair of vocabulary tokens whose joined bytes are a vocabulary token too; a file
// whose merges name other tokens is damaged and refused, naming the merge.
TEST(Tokenizer, MergesOfTokensOutsideTheVocabularyAreRefused)
{
    const testfiles::TemporaryFolder folder("ondrel-tokenizer-merges-outside");
    const std::filesystem::path& dir = folder.path();
    // Merges are counted from 1 in the message. Where the bad merge is second, the first one is
    // valid, so the number has to follow the position in the list. In the last case the joined
    // bytes "b" are a token, but the empty left half is not, which is enough to refuse it.
    const std::pair<std::string, std::string> cases[] = {
        {R"(["a b", "a c"])", "merge 2"},  // "c" is not a token
        {R"(["x b"])", "merge 1"},  // nor is "x"
        {R"(["a b", "ab b"])", "merge 2"},  // "abb" is not a token
        {R"([["a", "b"], ["", "b"]])", "merge 2"},
    };
    for (const auto& [merges, where] : cases) {
        std::ofstream(dir / "tokenizer.json")
            << R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":)" << merges << "}}";
        try {
            llm::Tokenizer::load(dir);
            ADD_FAILURE() << "loaded with merges " << merges;
        } catch (const llm::Error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(where + " of tokenizer.json names a token that is not in the vocabulary"),
                      std::string::npos)
                << message;
        }
    }
}

// tokenizer.json as other writers may produce it: escaped characters and a
// surrogate pair in tokens, numbers of every form in settings that are not
// used; and documents that are not JSON, each refused with the byte offset.
TEST(Tokenizer, ReadsEscapedJsonAndRefusesMalformedJson)
{
    const testfiles::TemporaryFolder folder("ondrel-tokenizer-json");
    const std::filesystem::path& dir = folder.path();
    // Each call replaces the whole file and closes it before returning. Binary mode keeps the
    // bytes exactly as given on every platform.
    auto write = [&](const std::string& text) { std::ofstream(dir / "tokenizer.json", std::ios::binary) << text; };
    write(R"({"version":"1.0","truncation":{"a":-1.5e-3,"b":[true,false,null,-7,0,2E+2]},"padding":null,
        "added_tokens":[{"id":5,"content":"<\ud83e\udd99>","special":true}],"normalizer":null,
        "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true},
        "model":{"type":"BPE","dropout":0.1,"vocab":{"a":0,"b":1,"\u0120":2,"\"":3,"ab":4,"\\":6},"merges":["a b"]}})");
    auto tokenizer = llm::Tokenizer::load(dir);
    // "ab" merges to 4, the space is 2, the quote 3 and the backslash 6. The vocabulary has no "<"
    // or ">", so id 5 comes out only if the added token is matched whole, with its surrogate pair
    // decoded to the same four bytes.
    EXPECT_EQ(tokenizer->encode("ab \"<\xF0\x9F\xA6\x99>\\"), (std::vector<int32_t>{4, 2, 3, 5, 6}));
    EXPECT_EQ(tokenizer->decode(std::vector<int32_t>{4, 2, 3, 5, 6}), "ab \"<\xF0\x9F\xA6\x99>\\");

    // One fault each, in order: a trailing comma, a high surrogate without its partner, text after
    // the document, a missing comma, a broken literal, a raw control character in a string, a
    // number with a leading zero, and a document that ends before its brackets close.
    const std::string malformed[] = {
        R"({"model":{"type":"BPE","vocab":{"a":0,},"merges":[]}})",
        R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["\ud800 a"]}})",
        R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]}} x)",
        R"({"model":{"type":"BPE","vocab":{"a":0} "merges":[]}})",
        R"({"added_tokens":[tru],"model":{"type":"BPE","vocab":{"a":0},"merges":[]}})",
        "{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\x01\":0},\"merges\":[]}}",
        R"({"n":01,"model":{"type":"BPE","vocab":{"a":0},"merges":[]}})",
        R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"])",
    };
    for (const auto& text : malformed) {
        write(text);
        try {
            llm::Tokenizer::load(dir);
            ADD_FAILURE() << "loaded: " << text;
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find("invalid JSON at byte"), std::string::npos) << e.what();
        }
    }
}

TEST(Tokenizer, DamagedFilesGiveReadableErrors)
{
    const testfiles::TemporaryFolder folder("ondrel-tokenizer-damaged");
    const std::filesystem::path& dir = folder.path();
    // A folder that does not exist must give the library's own error type, not a filesystem
    // exception.
    EXPECT_THROW(llm::Tokenizer::load(dir / "missing"), llm::Error);
    std::string full = readFile(kData / "llama3-tokenizer.json");
    // Half of the file is a document that breaks off before its outer object closes.
    std::ofstream(dir / "tokenizer.json") << full.substr(0, full.size() / 2);
    try {
        llm::Tokenizer::load(dir);
        FAIL() << "a truncated tokenizer.json loaded";
    } catch (const llm::Error& e) {
        EXPECT_NE(std::string(e.what()).find("error loading tokenizer"), std::string::npos) << e.what();
    }
}

}  // namespace

namespace {

// A pre-tokenizer as JSON text, a text to cut, and the pieces expected in order.
struct SplitCase {
    const char* preTokenizer;
    const char* text;
    std::vector<std::string> pieces;
};

}  // namespace

// The pieces the hub's tokenizers library cuts these texts into (its pre_tokenize_str, with the
// byte-level characters mapped back to text). A number character is any of Unicode's Nd, Nl and
// No: Arabic-Indic and Devanagari digits, roman numerals, superscripts, fractions, circled digits.
TEST(PreTokenizer, CutsTextAsTheHubLibraryDoes)
{
    const char* digits = R"({"type":"Digits","individual_digits":true})";
    const char* digitRuns = R"({"type":"Digits","individual_digits":false})";
    // Digits cuts out only the digits, so other runs stay whole and "b " keeps its space; without
    // the individual_digits setting, digits stay together in runs. In a sequence, each stage sees
    // only the pieces left by the one before. "Apache 2" reaches ByteLevel as "Apache " and "2",
    // so the space can't join the digit and becomes a piece of its own. A null node means no
    // stages and the text comes back whole, while an empty text gives no pieces at all, not one
    // empty piece.
    const SplitCase cases[] = {
        {digits, "a12 34b ³½٣४Ⅻ①x 1.5e10", {"a", "1", "2", " ",  "3", "4", "b ", "³", "½", "٣",
                                            "४", "Ⅻ", "①", "x ", "1", ".", "5",  "e", "1", "0"}},
        {digitRuns, "a12 34b ³½٣४Ⅻ①x 1.5e10", {"a", "12", " ", "34", "b ", "³½٣४Ⅻ①", "x ", "1", ".", "5", "e", "10"}},
        {R"({"type":"Digits"})", "x1234", {"x", "1234"}},
        // SmolLM2's: a space before a digit stays alone, and a run of spaces before one is whole.
        {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},
            {"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true}]})",
         "Apache 2.0,   1. It's 12345\n\n  x",
         {"Apache", " ", "2", ".", "0", ",", "   ", "1", ".", " It", "'s", " ", "1", "2", "3", "4", "5", "\n\n ",
          " x"}},
        // ByteLevel's prefix space goes before each piece the stages before it left.
        {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},
            {"type":"ByteLevel","add_prefix_space":true,"use_regex":true}]})",
         "a12 34b  x",
         {" a", " 1", " 2", " ", " 3", " 4", " b", " ", " x"}},
        {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":false},
            {"type":"ByteLevel","add_prefix_space":true,"use_regex":false}]})",
         "a12 34b  x",
         {" a", " 12", " ", " 34", " b  x"}},
        {"null", "no stages\n 12", {"no stages\n 12"}},
        {digits, "", {}},
    };
    for (const auto& c : cases) {
        auto preTokenizer = llm::PreTokenizer::fromJson(nlohmann::json::parse(c.preTokenizer));
        // The pieces are views, and one such as " 1" from "a12 34b  x" with a prefix space does
        // not occur in the text, so its bytes must live elsewhere. The scratch object therefore
        // has to stay alive and unused by another split until the pieces are copied into strings
        // for the comparison.
        std::vector<std::string_view> pieces;
        llm::PreTokenizer::Scratch scratch;
        preTokenizer.split(c.text, pieces, scratch);
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces)
            << c.preTokenizer << " on \"" << c.text << "\"";
    }
}

TEST(PreTokenizer, RefusesWhatItCannotRun)
{
    // The second value is only a fragment of the expected message. The Sequence with a bad second
    // member shows that a valid first stage does not hide a later fault.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"Digits","individual_digits":"yes"})", "\"individual_digits\" is not true or false"},
        {R"({"type":"Whitespace"})", "unsupported pre-tokenizer \"Whitespace\""},
        {R"({"type":"Split","pattern":{"Regex":"\\d"},"behavior":"Removed"})", "only the Isolated split behaviour"},
        {R"({"type":"Split","pattern":{"Regex":"("},"behavior":"Isolated"})", "invalid split pattern"},
        {R"({"type":"Sequence","pretokenizers":[{"type":"Digits"},{"individual_digits":true}]})",
         "a pre-tokenizer has no type"},
        {R"({"type":"Sequence"})", "no list of pre-tokenizers"},
    };
    for (const auto& [node, message] : cases) {
        try {
            llm::PreTokenizer::fromJson(nlohmann::json::parse(node));
            ADD_FAILURE() << "accepted " << node;
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

namespace {

// A byte-level vocabulary of the 256 bytes (id = byte) and the merges below, whose results take
// the ids from 256 on: 20 24 2024 Ġ2 12 123 ĠĠ ĠĠĠ.
void writeDigitVocabulary(const std::filesystem::path& dir, const std::string& preTokenizer)
{
    // The order sets both the merge priority and the ids: 20 is 256, 24 is 257, 2024 is 258, a
    // space with 2 is 259, 12 is 260, 123 is 261, and two and three spaces are 262 and 263.
    // Reordering the list would change the ids the test expects.
    const std::pair<std::string, std::string> merges[] = {{"2", "0"}, {"2", "4"},  {"20", "24"}, {" ", "2"},
                                                          {"1", "2"}, {"12", "3"}, {" ", " "},   {"  ", " "}};
    const auto& byteLevel = llm::ByteLevel::instance();
    auto mapped = [&](const std::string& bytes) {
        std::string out;
        byteLevel.encode(bytes, out);
        return out;
    };
    nlohmann::json vocab = nlohmann::json::object(), mergeList = nlohmann::json::array();
    // The mapping turns each byte into a printable character. Bytes from 128 on would not be valid
    // UTF-8 by themselves, and dumping the JSON would throw on them.
    for (int b = 0; b < 256; ++b)
        vocab[mapped(std::string(1, static_cast<char>(b)))] = b;
    int next = 256;
    for (const auto& [left, right] : merges) {
        vocab[mapped(left + right)] = next++;
        // A plain space can separate the halves because a space inside a token has already been
        // mapped to another character.
        mergeList.push_back(mapped(left) + " " + mapped(right));
    }
    nlohmann::json file = {{"added_tokens", nlohmann::json::array()},
                           {"pre_tokenizer", nlohmann::json::parse(preTokenizer)},
                           {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergeList}}}};
    std::ofstream(dir / "tokenizer.json") << file.dump();
}

}  // namespace

// Ids the hub's tokenizers library gives with the same vocabulary: digits one by one never merge,
// runs of digits do, and without Digits a run of spaces before a number loses its last space.
TEST(Tokenizer, DigitsKeepNumbersApartFromTheirMerges)
{
    const std::string byteLevel = R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})";
    // The first case keeps digits apart, so 2024 stays 50, 48, 50, 52. In the other two it becomes
    // 20, 24 and then 2024, id 258. The last two give the same ids for the first text: even when a
    // piece is " 2024", the 2 has joined the 0 before the lower-priority merge with the space is
    // tried. Only the second text tells them apart: three spaces stay whole as 263 with Digits,
    // but without it the last one goes with the number, giving 262, 32, 258.
    const struct {
        std::string preTokenizer;
        std::vector<int32_t> year, spaced;  // "in 2024, 123 and 20 24", "x   2024"
    } cases[] = {
        {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},)" + byteLevel + "]}",
         {105, 110, 32, 50, 48, 50, 52, 44, 32, 49, 50, 51, 32, 97, 110, 100, 32, 50, 48, 32, 50, 52},
         {120, 263, 50, 48, 50, 52}},
        {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":false},)" + byteLevel + "]}",
         {105, 110, 32, 258, 44, 32, 261, 32, 97, 110, 100, 32, 256, 32, 257},
         {120, 263, 258}},
        {byteLevel, {105, 110, 32, 258, 44, 32, 261, 32, 97, 110, 100, 32, 256, 32, 257}, {120, 262, 32, 258}},
    };
    const testfiles::TemporaryFolder folder("ondrel-tokenizer-digits");
    const std::filesystem::path& dir = folder.path();
    for (const auto& c : cases) {
        writeDigitVocabulary(dir, c.preTokenizer);
        auto tokenizer = llm::Tokenizer::load(dir);
        EXPECT_EQ(tokenizer->encode("in 2024, 123 and 20 24"), c.year) << c.preTokenizer;
        EXPECT_EQ(tokenizer->encode("x   2024"), c.spaced) << c.preTokenizer;
        EXPECT_EQ(tokenizer->decode(c.year), "in 2024, 123 and 20 24");
    }
}

// Token ids are integers from 0 to 10,000,000 wherever a file writes them. One beyond 64 bits
// was once read through a float (undefined behaviour, then a wrong id); a float, a negative or a
// string is refused with the entry named, as other damaged tokenizers are.
TEST(Tokenizer, TokenIdsMustBeWholeNumbersInRange)
{
    const testfiles::TemporaryFolder folder("ondrel-tokenizer-ids");
    const std::filesystem::path& dir = folder.path();
    // Ids are pasted in as text, so a case can write numbers that no integer type holds, as well
    // as floats, strings or extra fields.
    auto tokenizerJson = [](const std::string& added, const std::string& vocabId) {
        return R"({"added_tokens":[)" + added + R"(],"model":{"type":"BPE","vocab":{"a":0,"b":)" + vocabId +
            R"(},"merges":[]}})";
    };
    // An empty config means that no tokenizer_config.json is written. 18446744073709551615 still
    // fits in 64 unsigned bits and 10000001 is one past the limit, so fitting the type is not
    // enough. 2.0 is refused for its form although its value is whole. In added_tokens_decoder the
    // ids are object keys and therefore strings, and the whole key must be a number: "12abc" is
    // not read as 12.
    const struct {
        std::string tokenizer, config, message;
    } cases[] = {
        {tokenizerJson(R"({"id":71111111111111111111,"content":"<x>"})", "1"), "",
         R"(added token "<x>" has the id 7.111)"},
        {tokenizerJson(R"({"id":18446744073709551615,"content":"<x>"})", "1"), "", "has the id 18446744073709551615"},
        {tokenizerJson(R"({"id":10000001,"content":"<x>"})", "1"), "", "has the id 10000001"},
        {tokenizerJson(R"({"id":-1,"content":"<x>"})", "1"), "",
         R"(added token "<x>" has the id -1, which is not a whole number from 0 to 10000000)"},
        {tokenizerJson(R"({"id":2.0,"content":"<x>"})", "1"), "", R"(added token "<x>" has the id 2.0)"},
        {tokenizerJson(R"({"id":"2","content":"<x>"})", "1"), "", R"(added token "<x>" has the id "2")"},
        {tokenizerJson(R"({"content":"<x>"})", "1"), "", R"(added token "<x>" has no id)"},
        {tokenizerJson(R"({"id":2})", "1"), "", "an added token has no content"},
        {tokenizerJson("", "71111111111111111111"), "", R"(vocabulary entry "b" has the id 71111111111111111111)"},
        {tokenizerJson("", "1.5"), "", R"(vocabulary entry "b" has the id 1.5)"},
        {tokenizerJson("", "-3"), "", R"(vocabulary entry "b" has the id -3)"},
        {tokenizerJson("", "1"), R"({"added_tokens_decoder":{"71111111111111111111":{"content":"<y>"}}})",
         R"(added token "<y>" of tokenizer_config.json has the id "71111111111111111111")"},
        {tokenizerJson("", "1"), R"({"added_tokens_decoder":{"12abc":{"content":"<y>"}}})", R"(has the id "12abc")"},
        {tokenizerJson("", "1"), R"({"added_tokens_decoder":{"-2":{"content":"<y>"}}})", R"(has the id "-2")"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "tokenizer.json") << c.tokenizer;
        // The folder is shared by all cases, so a config left by an earlier one would be loaded
        // with this one's tokenizer.json. Removing a file that is not there is not an error.
        std::filesystem::remove(dir / "tokenizer_config.json");
        if (!c.config.empty())
            std::ofstream(dir / "tokenizer_config.json") << c.config;
        try {
            llm::Tokenizer::load(dir);
            ADD_FAILURE() << "loaded " << c.tokenizer << " " << c.config;
        } catch (const llm::Error& e) {
            const std::string message = e.what();
            // Searching backwards from position 0 can match only at the very start, so this checks
            // that the message begins with the prefix.
            EXPECT_EQ(message.rfind("error loading tokenizer: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
    // The largest id there may be, in both files.
    std::ofstream(dir / "tokenizer.json") << tokenizerJson(R"({"id":10000000,"content":"<x>"})", "1");
    std::ofstream(dir / "tokenizer_config.json") << R"({"added_tokens_decoder":{"9999999":{"content":"<y>"}}})";
    auto tokenizer = llm::Tokenizer::load(dir);
    // Ids may be far apart: nothing is defined between 1 and 9999999, yet both added tokens are
    // found in the text, one from each file.
    EXPECT_EQ(tokenizer->encode("a<x>b<y>"), (std::vector<int32_t>{0, 10'000'000, 1, 9'999'999}));
}
