/*
 * Formats, parses and edits text by Python's rules for the template renderer. Strings are held as
 * UTF-8, so work that depends on whole characters goes through toCodePoints and fromCodePoints, or
 * walks code point boundaries in place. Bytes that are not valid UTF-8 come out of that conversion
 * as a replacement character. pythonReplace also checks the size of its result while building it
 * and reports that size to Context.
 */
#include "llm/chat/JinjaPythonText.h"

#include "llm/Utf8.h"
#include "llm/chat/JinjaContext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <locale.h>

namespace llm::jinja {

std::string formatFloat(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // That is at most 24 characters, so the buffer cannot overflow and ec needs no check.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string sci(buffer, end);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    std::string out;
    // Exponents -4 to 15 are written in plain notation, others with an exponent: 1e15 gives
    // 1000000000000000.0, 1e16 gives 1e+16.
    if (exponent >= -5 + 1 && exponent < 16) {
        if (exponent < 0) {
            // 0.00012 has digits 12 and exponent -4, so three zeros go between the point and the
            // digits.
            out = "0." + std::string(-exponent - 1, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // 1500 has digits 15 and exponent 3: two zeros fill the integer part, and .0 marks it
            // as a float.
            out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            // 123.45 has digits 12345 and exponent 2, so the point goes after the third digit.
            out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char exp[16];
        // The exponent has a sign and at least two digits, as in 1e-05.
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    }
    return negative ? "-" + out : out;
}

std::string quotedRepr(const std::string& s)
{
    // Double quotes are used only when the text has a single quote and no double quote. With both
    // present, single quotes enclose it and the inner ones are escaped.
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : s) {
        if (c == quote || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            // Bytes from 0x80 up also pass through here, which keeps UTF-8 sequences whole.
            out += static_cast<char>(c);
        }
    }
    return out + quote;
}

std::u32string toCodePoints(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8::validSequenceLength(s, i);
        // An invalid byte yields one replacement and the scan moves on by a single byte, so a
        // valid sequence right after it is still read. The original byte cannot be recovered from
        // the result.
        if (n == 0) {
            out += utf8::kReplacement;
            ++i;
        } else {
            out += utf8::decodeAt(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string fromCodePoints(const std::u32string& s)
{
    std::string out;
    for (char32_t c : s)
        utf8::append(out, c);
    return out;
}

bool isPythonSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

std::u32string pythonStripCodePoints(const std::u32string& text, const Value& chars, bool left, bool right)
{
    std::u32string set;
    // An undefined or None argument means whitespace. Otherwise the argument is a set of
    // characters in no order, not a prefix or suffix: stripping "yx" from "xxhixy" leaves "hi".
    bool whitespace = chars.isUndefined() || chars.isNone();
    if (!whitespace)
        set = toCodePoints(chars.str());
    auto strip = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    size_t begin = 0, end = text.size();
    if (left)
        while (begin < end && strip(text[begin]))
            ++begin;
    if (right)
        while (end > begin && strip(text[end - 1]))
            --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::string pythonStrip(const std::string& s, const Value& chars, bool left, bool right)
{
    if (!utf8::isValid(s))
        return fromCodePoints(pythonStripCodePoints(toCodePoints(s), chars, left, right));
    // Valid UTF-8 (every string from JSON): strip in place, one code point at
    // a time from each end, without converting a long message's content.
    std::u32string set;
    bool whitespace = chars.isUndefined() || chars.isNone();
    if (!whitespace)
        set = toCodePoints(chars.str());
    auto strip = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    size_t begin = 0, end = s.size();
    if (left)
        while (begin < end) {
            // The text was validated above, so n is at least 1 and the loop advances.
            size_t n = utf8::validSequenceLength(s, begin);
            if (!strip(utf8::decodeAt(s, begin, n)))
                break;
            begin += n;
        }
    if (right)
        while (end > begin) {
            size_t start = end - 1;
            // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte
            // character is tested and removed as a whole. Stopping at begin keeps the two ends
            // from crossing.
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
                --start;
            if (!strip(utf8::decodeAt(s, start, end - start)))
                break;
            end = start;
        }
    return s.substr(begin, end - begin);
}

std::optional<double> parseDouble(std::string_view s, size_t& used)
{
    size_t sign = !s.empty() && s[0] == '+' ? 1 : 0;  // from_chars takes only '-'
    // Once the plus is skipped, from_chars would accept the minus and read "+-5" as -5.
    if (sign && s.size() > 1 && s[1] == '-')
        return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data() + sign, s.data() + s.size(), d);
    if (ec == std::errc::invalid_argument)
        return std::nullopt;
    // Counted from the start of s, so a skipped plus is included: "+2.5x" gives 4. When nothing is
    // read, used keeps its old value.
    used = static_cast<size_t>(end - s.data());
    // from_chars leaves d untouched in this case, so the value has to come from a second
    // conversion.
    if (ec == std::errc::result_out_of_range) {
        // Past the range of double: Python gives inf (or 0 for a tiny value), as strtod does.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        // strtod_l needs a terminating null, which a string_view does not promise.
        std::string text(s.substr(0, used));
        d = strtod_l(text.c_str(), nullptr, cLocale);
    }
    return d;
}

std::string pythonReplace(const std::string& s, const std::string& from, const std::string& to, int64_t count)
{
    std::string out;
    // Searching for an empty string would match at the same place forever, so it has its own path:
    // "ab" with "-" gives "-a-b-", and with a count of 2 "-a-b".
    if (from.empty()) {
        // Python inserts the replacement around every character.
        std::u32string chars = toCodePoints(s);
        int64_t done = 0;
        for (char32_t c : chars) {
            // The 4 is the longest UTF-8 form of one character.
            checkTextSize(out.size() + to.size() + 4, "a replaced string");
            if (count < 0 || done < count) {
                out += to;
                ++done;
            }
            out += fromCodePoints(std::u32string(1, c));
        }
        if (count < 0 || done < count)
            out += to;
        Context::spendBytes(out.size());
        return out;
    }
    size_t start = 0;
    for (int64_t done = 0; count < 0 || done < count; ++done) {
        size_t at = s.find(from, start);
        if (at == std::string::npos)
            break;
        // Adds up the text built so far, the part before the match, the replacement and the rest
        // of s, so an oversized result is refused before it is appended.
        checkTextSize(out.size() + (at - start) + to.size() + (s.size() - at), "a replaced string");
        out += s.substr(start, at - start) + to;
        // Continues after the match, so matches do not overlap and inserted text is not searched
        // again: replacing "aa" by "b" in "aaa" gives "ba".
        start = at + from.size();
    }
    checkTextSize(out.size() + (s.size() - start), "a replaced string");
    Context::spendBytes(out.size() + (s.size() - start));
    return out + s.substr(start);
}

std::string asciiUpper(std::string s)
{
    // The bytes of multi-byte UTF-8 characters lie outside a to z, so they are left alone whatever
    // the locale.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

std::string asciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

}  // namespace llm::jinja
