// The tokenizers, two ways. An input that starts with '{' is read as a tokenizer.json, and the
// byte-level BPE or WordPiece tokenizer made from it encodes (and the BPE one decodes) a fixed
// text. Any other input is text for the Llama 3 tokenizer of the test data (tests/data):
// decode(encode(text)) must give valid UTF-8 text back unchanged, and the input's bytes read as
// token ids must decode without fault; and for the WordPiece tokenizer of the seed
// wordpiece-tokenizer.json, whose ids must all be its own and whose cut input must fit.
#include "ScratchFile.h"

#include "llm/Error.h"
#include "llm/tokenizer/Tokenizer.h"
#include "llm/tokenizer/WordPiece.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool isValidUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

void wordPieces(const llm::WordPiece& tokenizer, std::string_view text)
{
    for (int32_t id : tokenizer.pieces(text))
        if (id < 0 || id >= tokenizer.idSpace())
            std::abort();
    const auto cut = tokenizer.encode(text, 16);
    if (cut.size() > 16 || cut.front() != tokenizer.classificationToken() || cut.back() != tokenizer.separatorToken())
        std::abort();
}

void encodeText(const llm::Tokenizer& tokenizer, std::string_view text)
{
    const auto ids = tokenizer.encode(text);
    const auto back = tokenizer.decode(ids);
    if (isValidUtf8(text) && back != text)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input.front() == '{') {
        static const ScratchFile file("tokenizer.json");
        file.write(data, size);
        try {
            wordPieces(*llm::WordPiece::load(file.path()), "Hello, WORLD! Café [SEP] 日本 1234 \xF0\x9F\x98\x80");
        } catch (const llm::Error&) {
        }
        std::unique_ptr<llm::Tokenizer> tokenizer;
        try {
            tokenizer = llm::Tokenizer::fromFiles(file.path(), {});
        } catch (const llm::Error&) {
            return 0;
        }
        const auto ids = tokenizer->encode("Hello <|eot_id|> world, 1234 \xF0\x9F\x98\x80 text\n\n");
        tokenizer->decode(ids);
        std::vector<int32_t> every;
        for (int32_t id = -1; id <= tokenizer->idSpace() && id < 4096; ++id)
            every.push_back(id);
        tokenizer->decode(every);
        return 0;
    }
    static const auto llama3 = llm::Tokenizer::fromFiles(ONDREL_TESTDATA_DIR "/tokenizer/llama3-tokenizer.json",
                                                         ONDREL_TESTDATA_DIR "/tokenizer/llama3-tokenizer_config.json");
    encodeText(*llama3, input);
    static const auto wordPiece =
        llm::WordPiece::load(ONDREL_FUZZ_SEEDS_DIR "/tokenizer/wordpiece-tokenizer.json");
    wordPieces(*wordPiece, input);
    std::vector<int32_t> ids(size / 4);
    if (!ids.empty())
        std::memcpy(ids.data(), data, ids.size() * 4);
    llama3->decode(ids);
    return 0;
}
