#include "llm/tokenizer/ByteLevel.h"

#include "llm/Utf8.h"

namespace llm {

const ByteLevel& ByteLevel::instance()
{
    static const ByteLevel map;
    return map;
}

ByteLevel::ByteLevel()
{
    charToByte_.fill(-1);
    // Printable Latin-1 bytes map to themselves; the rest take the code
    // points from 256 upwards, in byte order.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        char32_t cp = printable ? static_cast<char32_t>(b) : next++;
        utf8::append(byteToUtf8_[b], cp);
        charToByte_[cp] = static_cast<short>(b);
    }
}

void ByteLevel::encode(std::string_view bytes, std::string& out) const
{
    for (unsigned char c : bytes)
        out += byteToUtf8_[c];
}

bool ByteLevel::decode(std::string_view mapped, std::string& out) const
{
    size_t i = 0;
    while (i < mapped.size()) {
        size_t n = utf8::validSequenceLength(mapped, i);
        if (n == 0)
            return false;
        char32_t cp = utf8::decodeAt(mapped, i, n);
        if (cp >= charToByte_.size() || charToByte_[cp] < 0)
            return false;
        out += static_cast<char>(charToByte_[cp]);
        i += n;
    }
    return true;
}

}  // namespace llm
