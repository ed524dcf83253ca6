/*
 * Encodes, checks and decodes UTF-8 by hand. One function, maximalSubpart, knows which byte
 * sequences are well formed; validSequenceLength builds on it, and sanitize and isValid walk a
 * text with that. Decoding does no checks of its own and relies on a length obtained beforehand.
 */
#include "llm/Utf8.h"

namespace llm::utf8 {

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
// The value is encoded as given, so surrogates and values above U+10FFFF are for the caller to
// keep out.
void append(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Number of bytes of the maximal subpart of an ill-formed sequence at s[i]
// (at least 1), following the Unicode table of well-formed byte sequences.
size_t maximalSubpart(std::string_view s, size_t i)
{
    auto b0 = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    size_t need;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // Only the second byte has a narrower range. After E0, less than A0 would be an overlong
        // form; after ED, more than 9F would be a surrogate.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // After F0, less than 90 would be overlong; after F4, more than 8F would pass U+10FFFF.
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 upwards can start nothing and count as one bad
        // byte.
        return 1;
    }
    size_t n = 1;
    for (size_t k = 0; k < need; ++k) {
        if (i + n >= s.size())
            return n;
        auto c = static_cast<unsigned char>(s[i + n]);
        // The offending byte is not counted, so it is looked at again as a possible start: E2 82
        // 41 gives 2, and the 41 survives as "A".
        if (k == 0 ? (c < lo || c > hi) : !isContinuation(c))
            return n;
        ++n;
    }
    return n;
}

}  // namespace

size_t validSequenceLength(std::string_view s, size_t i)
{
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    size_t n = maximalSubpart(s, i);
    // A sequence is valid only if the scan got through all of its bytes; a text ending after E2 82
    // gives 2 instead of 3, hence 0.
    size_t expected = b0 <= 0xDF ? 2 : b0 <= 0xEF ? 3 : 4;
    return (b0 >= 0xC2 && b0 <= 0xF4 && n == expected) ? n : 0;
}

// The length must come from validSequenceLength, as neither bounds nor marker bits are checked.
// The masks strip the markers: E2 82 AC gives 2, 2 and 2C, joined to 20AC.
char32_t decodeAt(std::string_view s, size_t i, size_t length)
{
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::string sanitize(std::string_view s)
{
    std::string out;
    // A first estimate only: one bad byte grows into the three bytes of U+FFFD.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t n = validSequenceLength(s, i);
        if (n > 0) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            append(out, kReplacement);
            // At least 1, so the loop moves on whatever the input.
            i += maximalSubpart(s, i);
        }
    }
    return out;
}

bool isValid(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = validSequenceLength(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

}  // namespace llm::utf8
