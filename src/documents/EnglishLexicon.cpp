#include "documents/EnglishLexicon.h"

#include <algorithm>

namespace englishLexicon {

const Entry* find(std::string_view stem)
{
    const Entry* end = entries + entryCount;
    const Entry* found = std::lower_bound(entries, end, stem,
                                          [](const Entry& entry, std::string_view key) { return stemOf(entry) < key; });
    if (found == end || stemOf(*found) != stem)
        return nullptr;
    return found;
}

}  // namespace englishLexicon
