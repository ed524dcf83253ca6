#pragma once

#include "documents/SentenceEmbedding.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

struct sb_stemmer;

// The built-in English sentence embedding: no download, no network, and the
// same vector for the same text on every run and machine.
//
// A text's words are lower-cased, stop words dropped and the rest reduced to
// their Snowball English stems (irregular forms such as "took" or "mice" to the
// stem of their base form). Each distinct stem is a feature, hashed with 64-bit
// FNV-1a into one of `dimension` slots with a sign taken from the hash, and
// weighted by
//  - the square root of its count in the text,
//  - how rare its words are in everyday English: log(1 + N / (n + 10)) for n
//    of the N occurrences in WordNet's sense-tagged corpus (stems WordNet lacks
//    count as never seen), and
//  - nameWeight when the word is capitalised inside a sentence: names of people
//    and places recur all through a document and say little about which part
//    of it a question is about.
// So that a question that says things in other words still finds its passage,
// each stem WordNet knows also adds, at a fraction of its weight, the stems
// related to it through its two most frequent meanings: the other words of
// those meanings (sameMeaningWeight) and the content words of their
// definitions (definitionWeight, scaled by how rare the word is among all
// definitions), each scaled by its meaning's share of the stem's tagged uses;
// the twelve strongest relations are kept. On top of those come up to four
// stems that share meanings with it in the Aiksaurus thesaurus
// (thesaurusWeight; "tired" also says "weary" and "fatigued") and up to four
// of the same root in WordNet (sameRootWeight; "explain" also says
// "explanation", which the stemmer keeps apart). The table of stems, weights and relations is
// generated from WordNet and Aiksaurus when the library is built
// (EnglishLexicon.h, english-lexicon/main.cpp).
// The vector is L2-normalised, so cosine similarity is a dot product. A text
// without a usable word has no vector.
//
// Tried and left out, as they did not improve retrieval: pairs of neighbouring
// stems, WordNet meanings (synsets) as features of their own, broader words
// (hypernyms), character n-grams and prefixes of stems, WordNet's similar
// adjectives, "see also" words and pertainyms, the words of multi-word lemmas,
// more meanings or relations per stem, expanding only short texts, weighting a
// related stem by its own rarity, damping stems that many others point at, and
// a larger dimension (fewer hash collisions changed next to nothing).
//
// Holds a stemmer with per-call state: use one object from one thread at a time.
class EnglishSentenceEmbedding final : public SentenceEmbedding {
public:
    static constexpr int dimension = 2048;
    static constexpr double nameWeight = 0.6;
    static constexpr double sameMeaningWeight = 0.3;
    static constexpr double definitionWeight = 0.4;
    static constexpr double thesaurusWeight = 0.4;
    static constexpr double sameRootWeight = 0.3;
    // By englishLexicon::Relation.
    static constexpr double relationWeights[4] = {sameMeaningWeight, definitionWeight, thesaurusWeight, sameRootWeight};

    EnglishSentenceEmbedding();
    ~EnglishSentenceEmbedding() override;
    EnglishSentenceEmbedding(const EnglishSentenceEmbedding&) = delete;
    EnglishSentenceEmbedding& operator=(const EnglishSentenceEmbedding&) = delete;

    std::optional<std::vector<double>> vector(const QString& text) override;

private:
    // The stem of a lower-cased word; valid until the next call.
    std::string_view stem(const std::string& word);

    sb_stemmer* m_stemmer;
    std::mutex m_mutex;  // the stemmer keeps its result: one call at a time
};
