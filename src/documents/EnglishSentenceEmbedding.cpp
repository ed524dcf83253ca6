#include "documents/EnglishSentenceEmbedding.h"

#include "documents/EnglishLexicon.h"
#include "documents/EnglishStopWords.h"

#include <libstemmer.h>

#include <algorithm>
#include <cmath>

namespace {

// 64-bit FNV-1a: fixed and portable, unlike std::hash.
constexpr std::uint64_t fnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = fnvOffset)
{
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= fnvPrime;
    }
    return hash;
}

void appendUtf8(std::string& out, char32_t scalar)
{
    if (scalar < 0x80) {
        out += char(scalar);
    } else if (scalar < 0x800) {
        out += char(0xC0 | (scalar >> 6));
        out += char(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += char(0xE0 | (scalar >> 12));
        out += char(0x80 | ((scalar >> 6) & 0x3F));
        out += char(0x80 | (scalar & 0x3F));
    } else {
        out += char(0xF0 | (scalar >> 18));
        out += char(0x80 | ((scalar >> 12) & 0x3F));
        out += char(0x80 | ((scalar >> 6) & 0x3F));
        out += char(0x80 | (scalar & 0x3F));
    }
}

bool isApostrophe(char32_t c)
{
    return c == U'\'' || c == U'\u2019';
}

// Calls `onWord` with each lower-cased word (UTF-8): runs of letters, marks and
// digits, with apostrophes kept between letters ("don't", "elizabeth's").
template <typename OnWord>
void forEachWord(const QString& text, OnWord&& onWord)
{
    std::string word;
    bool capitalised = false;  // the word's first letter is upper-case
    bool sentenceStart = true;  // no word since the last full stop (or the like)
    const qsizetype size = text.size();
    auto scalarAt = [&](qsizetype i, qsizetype* width) -> char32_t {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            *width = 2;
            return QChar::surrogateToUcs4(c, text.at(i + 1));
        }
        *width = 1;
        return c.unicode();
    };
    auto finish = [&] {
        onWord(word, capitalised && !sentenceStart);
        word.clear();
        sentenceStart = false;
    };
    for (qsizetype i = 0; i < size;) {
        qsizetype width;
        const char32_t c = scalarAt(i, &width);
        if (c < 0x80) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                if (word.empty())
                    capitalised = false;
                word += char(c);
            } else if (c >= 'A' && c <= 'Z') {
                if (word.empty())
                    capitalised = true;
                word += char(c - 'A' + 'a');
            } else if (c == '\'' && !word.empty() && i + 1 < size && text.at(i + 1).isLetter()) {
                word += '\'';
            } else {
                if (!word.empty())
                    finish();
                if (c == '.' || c == '!' || c == '?' || c == ':' || c == '"' || c == '(')
                    sentenceStart = true;
            }
        } else if (QChar::isLetterOrNumber(c) || QChar::isMark(c)) {
            if (word.empty())
                capitalised = QChar::isUpper(c) || QChar::isTitleCase(c);
            appendUtf8(word, QChar::toLower(c));
        } else if (isApostrophe(c) && !word.empty() && i + width < size && text.at(i + width).isLetter()) {
            word += '\'';
        } else {
            if (!word.empty())
                finish();
            if (c == U'\u201C' || c == U'\u201D')
                sentenceStart = true;
        }
        i += width;
    }
    if (!word.empty())
        finish();
}

}  // namespace

EnglishSentenceEmbedding::EnglishSentenceEmbedding()
    : m_stemmer(sb_stemmer_new("english", "UTF_8"))
{ }

EnglishSentenceEmbedding::~EnglishSentenceEmbedding()
{
    if (m_stemmer)
        sb_stemmer_delete(m_stemmer);
}

std::string_view EnglishSentenceEmbedding::stem(const std::string& word)
{
    if (!m_stemmer)
        return word;
    const sb_symbol* stemmed =
        sb_stemmer_stem(m_stemmer, reinterpret_cast<const sb_symbol*>(word.data()), int(word.size()));
    if (!stemmed)
        return word;
    return std::string_view(reinterpret_cast<const char*>(stemmed), std::size_t(sb_stemmer_length(m_stemmer)));
}

std::optional<std::vector<double>> EnglishSentenceEmbedding::vector(const QString& text)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    struct Word {
        std::uint64_t hash;  // of the stem (of the base form, for irregular forms)
        const englishLexicon::Entry* entry;  // nullptr for a stem WordNet lacks
        bool name;
        bool operator<(const Word& other) const { return hash < other.hash; }
    };
    std::vector<Word> words;
    forEachWord(text, [&](const std::string& word, bool name) {
        if (isEnglishStopWord(word) || (word.size() == 1 && !(word[0] >= '0' && word[0] <= '9')))
            return;
        const std::string_view stemmed = stem(word);
        if (const englishLexicon::Entry* entry = englishLexicon::find(stemmed)) {
            entry = &englishLexicon::entries[entry->base];
            words.push_back({fnv1a(englishLexicon::stemOf(*entry)), entry, name});
        } else {
            words.push_back({fnv1a(stemmed), nullptr, name});
        }
    });
    if (words.empty())
        return std::nullopt;

    // Sorted, so that every text adds its features in one fixed order.
    std::sort(words.begin(), words.end());
    std::vector<double> values(dimension, 0.0);
    auto add = [&](std::uint64_t feature, double weight) {
        // Fold the high bits in so that slot and sign don't rest on FNV's weaker low bits alone.
        const std::uint64_t mixed = feature ^ (feature >> 29);
        values[mixed % dimension] += (mixed >> 63) ? -weight : weight;
    };
    for (std::size_t i = 0; i < words.size();) {
        std::size_t j = i;
        bool name = false;
        for (; j < words.size() && words[j].hash == words[i].hash; ++j)
            name = name || words[j].name;
        const englishLexicon::Entry* entry = words[i].entry;
        const double rarity = (entry ? entry->weight : englishLexicon::unknownWordWeight) / 1024.0;
        const double weight = std::sqrt(double(j - i)) * rarity * (name ? nameWeight : 1.0);
        add(words[i].hash, weight);
        if (entry) {
            for (std::uint32_t k = entry->firstRelated; k < entry->firstRelated + entry->relatedCount; ++k) {
                const std::uint32_t related = englishLexicon::related[k];
                const double kindWeight = relationWeights[std::size_t(englishLexicon::relation(related))];
                add(fnv1a(englishLexicon::stemOf(englishLexicon::entries[englishLexicon::relatedEntry(related)])),
                    weight * kindWeight * englishLexicon::relatedWeight(related));
            }
        }
        i = j;
    }
    double norm = 0.0;
    for (double v : values)
        norm += v * v;
    if (norm == 0.0)
        return std::nullopt;
    norm = std::sqrt(norm);
    for (double& v : values)
        v /= norm;
    return values;
}
