#pragma once

#include <array>
#include <string>
#include <string_view>

namespace llm {

// The GPT-2 byte-to-character map of byte-level BPE: every byte stands for one
// printable code point, so vocabulary entries are plain strings.
class ByteLevel {
public:
    static const ByteLevel& instance();

    // Appends the mapped characters of the bytes (UTF-8).
    void encode(std::string_view bytes, std::string& out) const;

    // Appends the bytes a vocabulary string stands for; returns false when it
    // holds a character outside the map.
    bool decode(std::string_view mapped, std::string& out) const;

private:
    ByteLevel();
    std::array<std::string, 256> byteToUtf8_;
    std::array<short, 512> charToByte_;  // code points of the map are all below 512
};

}  // namespace llm
