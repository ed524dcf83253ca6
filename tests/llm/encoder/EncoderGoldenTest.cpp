// The runtime's sentence encoder against the vectors the sentence-transformers package gave for
// the same texts (make_encoder_golden.py wrote them): every text's vector must be within a
// cosine of 0.9999 of the reference's, and the model must read as many tokens of it.
//
//   encoder_golden_test GOLDEN.jsonl.gz
//
// reads the encoder from ONDREL_REAL_ENCODER_DIR (scripts/real-models downloads it). Without
// that variable it prints one line and exits with 77 (skipped), except under CI=true, where it
// fails: a golden check that skips by itself checks nothing.
#include "llm/encoder/SentenceEncoder.h"
#include "llm/kernels/Half.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// The program unpacks a gzip file of JSON lines, where the first line names the model and the
// others each hold a text, its kind, a token count and a vector. It embeds each text with the
// loaded encoder and compares direction and token count with the stored ones. A mismatch is
// printed and counted rather than ending the run, so one run shows them all, followed by the worst
// cosine of each kind. The exit code carries the result: 0 passed, 1 failed, 2 wrong usage, 77
// skipped.
constexpr double kLeastCosine = 0.9999;

bool inCI()
{
    // CI is compared in lower case, so TRUE and True count too. The lambda takes unsigned char
    // because tolower is undefined for negative char values.
    std::string ci = std::getenv("CI") ? std::getenv("CI") : "";
    std::transform(ci.begin(), ci.end(), ci.begin(), [](unsigned char c) { return std::tolower(c); });
    return ci == "true" || ci == "1";
}

// A file that cannot be opened gives an empty string, the same as an empty file; main reports both
// as unreadable.
std::string gunzip(const char* path)
{
    gzFile file = gzopen(path, "rb");
    if (!file)
        return {};
    std::string out;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    gzclose(file);
    return out;
}

// Each character adds six bits at the low end of value, and a byte is taken off whenever eight are
// waiting. "ADw=" gives digits 0, 3 and 48: after two, 3 >> 4 is 0x00; after three, 240 >> 2 is
// 0x3C; the two bits left over are dropped. Older bits stay in value, but the cast to unsigned
// char discards them.
std::vector<unsigned char> base64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t digit = alphabet.find(c);
        if (digit == std::string::npos)
            continue;  // padding
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(value >> bits));
        }
    }
    return out;
}

std::string shown(const std::string& text)
{
    // The cut is in bytes, so it may fall inside a UTF-8 character; it then moves on past the
    // continuation bytes (10xxxxxx). A two-byte character at bytes 69 and 70 moves it from 70 to
    // 71.
    std::size_t cut = std::min<std::size_t>(text.size(), 70);
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;  // the end of a character
    std::string s;
    for (char c : text.substr(0, cut))
        s += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    return s + (cut < text.size() ? "..." : "");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: encoder_golden_test GOLDEN.jsonl.gz\n");
        return 2;
    }
    const char* dir = std::getenv("ONDREL_REAL_ENCODER_DIR");
    // A variable set to an empty string counts as not set.
    if (!dir || !*dir) {
        if (inCI()) {
            std::printf("FAILED: ONDREL_REAL_ENCODER_DIR (the encoder's folder) is not set, and CI=true: the "
                        "real-model checks must run in CI\n");
            return 1;
        }
        std::printf("SKIPPED: ONDREL_REAL_ENCODER_DIR (the encoder's folder) is not set, so the encoder's golden "
                    "vectors are not checked (scripts/real-models prepares it)\n");
        return 77;
    }
    const std::string data = gunzip(argv[1]);
    if (data.empty()) {
        std::printf("FAILED: cannot read %s\n", argv[1]);
        return 1;
    }

    std::unique_ptr<llm::SentenceEncoder> encoder;
    try {
        encoder = llm::SentenceEncoder::load(dir);
    } catch (const std::exception& e) {
        std::printf("FAILED: %s\n", e.what());
        return 1;
    }

    // at stays on the newline that ends the header, where the loop below takes over.
    std::size_t at = data.find('\n');
    const nlohmann::json header = nlohmann::json::parse(data.substr(0, at));
    // A path with a trailing slash has an empty last component, so "models/x/" must step up to
    // "models/x" before its name can be compared with the header's.
    std::filesystem::path folder = std::filesystem::path(dir).lexically_normal();
    if (folder.filename().empty())
        folder = folder.parent_path();
    if (header.at("model").get<std::string>() != folder.filename().string()) {
        std::printf("FAILED: the golden vectors are of %s, ONDREL_REAL_ENCODER_DIR is %s\n",
                    header.at("model").get<std::string>().c_str(), dir);
        return 1;
    }

    struct Kind {
        int texts = 0;
        double worst = 1.0;
        std::string worstText;
    };
    std::map<std::string, Kind> kinds;
    int texts = 0, failures = 0;
    // Without a final newline, end is npos: substr then takes the rest of the data, and at = npos
    // ends the loop after this line.
    while (at != std::string::npos && at + 1 < data.size()) {
        const std::size_t end = data.find('\n', at + 1);
        const nlohmann::json line = nlohmann::json::parse(data.substr(at + 1, end - at - 1));
        at = end;
        const std::string text = line.at("text"), kind = line.at("kind");
        // The vector is stored as 16-bit floats, low byte first: bytes 00 3C make 0x3C00, which is
        // 1.0.
        const std::vector<unsigned char> halves = base64(line.at("vector"));
        std::vector<double> expected(halves.size() / 2);
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i] = llm::f16ToFloat(static_cast<uint16_t>(halves[2 * i] | (halves[2 * i + 1] << 8)));

        const std::vector<float> got = encoder->embed(text);
        const std::size_t tokens = encoder->tokens(text).size();
        double dot = 0, gotNorm = 0, expectedNorm = 0;
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
            dot += got[i] * expected[i];
            gotNorm += double(got[i]) * got[i];
            expectedNorm += expected[i] * expected[i];
        }
        // Dividing by both norms leaves only direction to count, so a difference in length alone
        // passes. Vectors of different dimensions get 0, which is a sure mismatch.
        const double cosine = got.size() == expected.size() ? dot / std::sqrt(gotNorm * expectedNorm) : 0.0;
        ++texts;
        Kind& k = kinds[kind];
        ++k.texts;
        if (cosine < k.worst) {
            k.worst = cosine;
            k.worstText = text;
        }
        // The comparison is negated so that a NaN cosine, as from an all-zero vector (0 / 0),
        // counts as a failure; cosine < kLeastCosine would let it through.
        if (!(cosine >= kLeastCosine) || tokens != line.at("tokens").get<std::size_t>()) {
            ++failures;
            std::printf("MISMATCH (%s): cosine %.7f, %zu tokens against the reference's %zu: \"%s\"\n", kind.c_str(),
                        cosine, tokens, line.at("tokens").get<std::size_t>(), shown(text).c_str());
        }
    }
    for (const auto& [name, k] : kinds)
        std::printf("%-9s %4d texts, least cosine 1 - %.1e (\"%s\")\n", name.c_str(), k.texts, 1.0 - k.worst,
                    shown(k.worstText).c_str());
    // A golden file with too few texts must not pass merely because nothing in it mismatched.
    if (texts < 1000) {
        std::printf("FAILED: the golden file holds %d texts, fewer than 1,000\n", texts);
        return 1;
    }
    std::printf("%s: %d of %d texts within a cosine of %.4f of the reference (%s)\n", failures ? "FAILED" : "PASSED",
                texts - failures, texts, kLeastCosine, header.at("model").get<std::string>().c_str());
    return failures ? 1 : 0;
}
