#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// English word stems and how they relate, from WordNet 3.0 and the Aiksaurus
// thesaurus. The table is generated while the library is built
// (english-lexicon/main.cpp says how) and compiled in: nothing is read at run time.
namespace englishLexicon {

struct Entry {
    std::uint32_t textOffset;  // the stem's bytes in stemText
    std::uint32_t base;  // the entry to use: itself, or an irregular form's base
    std::uint32_t firstRelated;  // in related[]
    std::uint8_t textLength;
    std::uint8_t relatedCount;  // strongest first
    std::uint16_t weight;  // 1024 * log(1 + N / (n + 10)) for n of N tagged occurrences
};

extern const char stemText[];
extern const Entry entries[];  // sorted by stem, bytewise
extern const std::size_t entryCount;
// Entry::weight of a stem WordNet does not have (n = 0).
extern const std::uint16_t unknownWordWeight;

// A related stem, packed: weight (0..1023, for 0..1) << 22 | relation << 20 | entry.
extern const std::uint32_t related[];

enum class Relation {
    SameMeaning = 0,  // a word of one of the stem's most frequent WordNet meanings
    InDefinition = 1,  // a content word of the definition of one of those meanings
    InThesaurus = 2,  // shares a meaning with the stem in Aiksaurus
    SameRoot = 3,  // a derivationally related form in WordNet (marry, marriage)
};

inline std::uint32_t relatedEntry(std::uint32_t packed)
{
    return packed & 0xFFFFF;
}
inline Relation relation(std::uint32_t packed)
{
    return Relation((packed >> 20) & 3);
}
inline double relatedWeight(std::uint32_t packed)
{
    return double(packed >> 22) / 1023;
}

inline std::string_view stemOf(const Entry& entry)
{
    return std::string_view(stemText + entry.textOffset, entry.textLength);
}

// The entry for a Snowball English stem, or nullptr when WordNet has no word
// with that stem.
const Entry* find(std::string_view stem);

}  // namespace englishLexicon
