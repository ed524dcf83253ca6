#pragma once

// What ondrel-make-english-lexicon reads its table from: WordNet 3.0's database files and the
// Aiksaurus thesaurus, each word reduced to its Snowball English stem (main.cpp says how the
// table is made of them).
#include <libstemmer.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace lexicon {

// The Snowball English stemmer, called as stem(word).
class EnglishStemmer {
public:
    EnglishStemmer()
        : stemmer_(sb_stemmer_new("english", "UTF_8"))
    { }
    ~EnglishStemmer()
    {
        if (stemmer_)
            sb_stemmer_delete(stemmer_);
    }
    EnglishStemmer(const EnglishStemmer&) = delete;
    EnglishStemmer& operator=(const EnglishStemmer&) = delete;

    bool valid() const { return stemmer_ != nullptr; }
    std::string operator()(const std::string& word) const
    {
        const sb_symbol* s =
            sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), int(word.size()));
        return std::string(reinterpret_cast<const char*>(s), std::size_t(sb_stemmer_length(stemmer_)));
    }

private:
    sb_stemmer* stemmer_;
};

// Lemmas the embedding can meet as one word: lower-case letters, digits and
// inner apostrophes.
bool isSingleWord(const std::string& lemma);
// Synset ids: part of speech (0 noun, 1 verb, 2 adjective, 3 adverb) << 24 | byte offset.
std::uint32_t posCode(char pos);

struct Synset {
    std::vector<std::string> lemmas;  // lower-cased, in WordNet's order (pointers number them from 1)
    std::string definition;
    // Derivationally related forms: (source lemma number, target synset, target lemma number).
    std::vector<std::tuple<int, std::uint32_t, int>> derivations;
};

struct Stem {
    std::uint64_t count = 0;  // tagged occurrences of its words
    std::map<std::uint32_t, double> meaningScores;  // synset -> tag count (+ rank bonus)
    std::string base;  // for an irregular form: the stem it stands for
};

// What the table is made of from WordNet.
struct WordNet {
    std::map<std::string, Stem> stems;  // every single-word lemma's stem, and irregular forms'
    std::set<std::string> lemmas;
    std::uint64_t totalCount = 0;  // tagged occurrences of all words
    std::map<std::uint32_t, Synset> synsets;
    std::map<std::string, int> definitionFrequency;  // in how many definitions each stem occurs
};

// Aiksaurus's meanings, each the stems of its single words, and each stem's meanings.
struct Thesaurus {
    std::vector<std::vector<std::string>> meanings;
    std::map<std::string, std::vector<int>> meaningsOf;
};

// (lemma, part of speech, sense number) -> tagged occurrences, from cntlist.rev.
using TagCounts = std::map<std::tuple<std::string, std::uint32_t, int>, std::uint64_t>;

// Content-word stems of a definition.
std::vector<std::string> definitionStems(const std::string& text, const EnglishStemmer& stem);
// Says what went wrong on standard error; returns 1, main's exit status for it.
int fail(const std::string& what);

// The readers of the sources: each says what is wrong (fail) and gives false when a file is
// missing or is not what it should be.
bool readTagCounts(const std::string& dir, TagCounts& tagCounts);
// index.<pos>: each lemma's synsets, most frequent sense first, with their tag counts.
bool readIndexes(const std::string& dir, const TagCounts& tagCounts, const EnglishStemmer& stem, WordNet& wordNet);
// data.<pos>: each synset's words and definition (without its examples).
bool readSynsets(const std::string& dir, WordNet& wordNet);
// In how many definitions each stem occurs.
void countDefinitions(const EnglishStemmer& stem, WordNet& wordNet);
// <pos>.exc: irregular forms that are not words of their own point at their base form's stem.
bool readExceptions(const std::string& dir, const EnglishStemmer& stem, WordNet& wordNet);
// Aiksaurus: the stems of the single words of each meaning (its format is described at the top
// of main.cpp).
bool readThesaurus(const std::string& dir, const EnglishStemmer& stem, Thesaurus& thesaurus);

}  // namespace lexicon
