/*
 * Normalises text and cuts it into words, one code point at a time, with ICU giving the character
 * properties. normalize() runs its steps in a fixed order: cleaning and spacing out ideographs in
 * one pass, then stripping accents, then lowercasing. words() calls it first and cuts the result,
 * relying on the spaces it put around ideographs. Each step writes a new string, and the only
 * state is the four settings.
 */
#include "llm/tokenizer/BertText.h"

#include "llm/Utf8.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace llm {

namespace {

bool isSpace(char32_t c)
{
    return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isControl(char32_t c)
{
    // These three are control characters to Unicode as well, so without this exception cleaning
    // would drop them instead of making them spaces, and "a\tb" would become one word.
    if (c == '\t' || c == '\n' || c == '\r')
        return false;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_PRIVATE_USE_CHAR;
}

// In ASCII every visible character that is not a letter or digit counts, including '$', '+' and
// '^', which Unicode classes as symbols. Beyond ASCII only the P categories count.
bool isPunctuation(char32_t c)
{
    if (c < 0x80)
        return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// The CJK ideograph blocks as the BERT tokenizers list them (Extension E is taken from
// U+2B920, not from its first character U+2B820, as they have it).
bool isChinese(char32_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
        (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Calls f for each code point of valid UTF-8.
template <typename F>
void forEachCodePoint(std::string_view s, F f)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            f(static_cast<char32_t>(b));
            ++i;
            continue;
        }
        std::size_t length = utf8::validSequenceLength(s, i);
        if (length == 0) {
            // A byte that begins no valid sequence is reported as one replacement character and
            // skipped alone, so the loop moves on and picks up again at the next byte.
            f(utf8::kReplacement);
            ++i;
            continue;
        }
        f(utf8::decodeAt(s, i, length));
        i += length;
    }
}

bool isAscii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void appendLowercase(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    // A code point takes one or two UTF-16 units, so two are enough for the unchecked append.
    UChar in[2];
    int32_t inLength = 0;
    U16_APPEND_UNSAFE(in, inLength, static_cast<UChar32>(c));
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lower, 8, in, inLength, "", &status);
    // A character ICU cannot lower is kept as it is.
    if (U_FAILURE(status)) {
        utf8::append(out, c);
        return;
    }
    // One character may lower to several code points, so the result is walked to its end, stepping
    // over surrogate pairs.
    for (int32_t i = 0; i < length;) {
        UChar32 cp;
        U16_NEXT_UNSAFE(lower, i, cp);
        utf8::append(out, static_cast<char32_t>(cp));
    }
}

}  // namespace

std::string BertText::normalize(std::string_view text) const
{
    std::string cleaned;
    cleaned.reserve(text.size() + 8);
    forEachCodePoint(text, [&](char32_t c) {
        if (cleanText) {
            // Tested before white space, so a character that is both goes away: U+0085 is dropped,
            // not turned into a space.
            if (c == 0 || c == 0xFFFD || isControl(c))
                return;
            if (isSpace(c))
                c = ' ';
        }
        // "a中b" becomes "a 中 b" and so three words. Doubled spaces between neighbouring ideographs
        // do no harm, as words() makes no empty words.
        if (chineseCharacters && isChinese(c)) {
            cleaned += ' ';
            utf8::append(cleaned, c);
            cleaned += ' ';
            return;
        }
        utf8::append(cleaned, c);
    });

    // ASCII has no accents and does not change under NFD, so it skips ICU.
    if (stripAccents && !isAscii(cleaned)) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        icu::UnicodeString decomposed;
        if (U_SUCCESS(status))
            decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(cleaned), status);
        // If ICU reports an error, the text goes on with its accents.
        if (U_SUCCESS(status)) {
            std::string stripped;
            stripped.reserve(cleaned.size());
            for (int32_t i = 0; i < decomposed.length();) {
                const UChar32 c = decomposed.char32At(i);
                i += U16_LENGTH(c);
                // "é" decomposes to "e" and U+0301, and only the "e" stays. Nothing is composed
                // again, so a Hangul syllable goes on as its separate jamo.
                if (u_charType(c) != U_NON_SPACING_MARK)
                    utf8::append(stripped, static_cast<char32_t>(c));
            }
            cleaned = std::move(stripped);
        }
    }

    if (!lowercase)
        return cleaned;
    std::string lowered;
    lowered.reserve(cleaned.size());
    forEachCodePoint(cleaned, [&](char32_t c) { appendLowercase(lowered, c); });
    return lowered;
}

void BertText::words(std::string_view text, std::vector<std::string>& words) const
{
    const std::string normalized = normalize(text);
    std::string word;
    auto finish = [&] {
        if (!word.empty())
            words.push_back(std::move(word));
        // A moved-from string has no specified content, so it must be cleared before the next word
        // is built in it.
        word.clear();
    };
    forEachCodePoint(normalized, [&](char32_t c) {
        if (isSpace(c)) {
            finish();
        } else if (isPunctuation(c)) {
            // The first call ends the word before the mark, the second makes the mark a word of
            // its own: "don't" gives "don", "'" and "t".
            finish();
            utf8::append(word, c);
            finish();
        } else {
            utf8::append(word, c);
        }
    });
    // The last word has no space after it to end it.
    finish();
}

}  // namespace llm
