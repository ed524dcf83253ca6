// ondrel-make-english-lexicon WORDNET_DIR AIKSAURUS_DIR OUTPUT.cpp
//
// Writes the English word table that the built-in sentence embedding is
// compiled with (src/documents/EnglishLexicon.h) from a WordNet 3.0 database
// directory and the data of the Aiksaurus thesaurus. Every single-word lemma
// of WordNet is reduced to its Snowball English stem; for each stem the table
// holds
//  - a weight that falls with how often the stem's words occur in WordNet's
//    sense-tagged corpus (the tag counts of cntlist.rev): log(1 + N / (n + 10))
//    for n occurrences among N,
//  - the stems related to it through its two most frequent meanings (synsets,
//    ranked by their tag counts, earlier senses first among untagged ones):
//    the other words of those synsets, and the content words of their
//    definitions, the latter weighted by how rare they are among all
//    definitions. Each is weighted by the meaning's share of the tag counts;
//    the twelve strongest are kept.
//  - up to four stems of the same root: WordNet's derivationally related forms
//    of its words (marry -> marriage, appear -> appearance), each weighted by
//    the square root of the largest share of the tag counts among the
//    meanings that link them,
//  - up to four stems that share a meaning with it in Aiksaurus, weighted by
//    the cosine of the two stems' sets of Aiksaurus meanings (shared meanings
//    over the square root of the product of their numbers of meanings).
//    Aiksaurus's meanings are broad, so many stems tie; ties go to the stem
//    first in byte order (preferring common or rare stems, or the meanings'
//    title words, did no better).
// Irregular forms from the exception lists (took -> take, mice -> mouse) that
// are not words of their own point at the entry of their base form.
//
// Aiksaurus (Debian: libaiksaurus-1.2-data) is an English thesaurus by Jared
// Davis, free under the GNU GPL version 2 or later; its files are read only
// here, and the table keeps no more of it than which stems share a meaning.
// Its words.dat holds each word (spaces written as ':') followed by its
// meanings' numbers and its meanings.dat each meaning's two title words and
// then its words; numbers are big-endian 16-bit, and 0xFFFF ends a list.
//
// Weights are written as small integers, so the table (and every vector built
// from it) does not depend on the last bits of the build machine's logarithm.
#include "LexiconSources.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace lexicon;

constexpr int meaningsUsed = 2;
constexpr int maxRelated = 12;
constexpr int maxSameRoot = 4;
constexpr int maxThesaurus = 4;
constexpr double countSmoothing = 10;
constexpr double weightScale = 1024;  // EnglishLexicon.h: Entry::weight
constexpr double relatedScale = 1023;  // EnglishLexicon.h: relatedWeight
// EnglishLexicon.h: Relation
constexpr std::uint32_t sameMeaning = 0, inDefinition = 1, inThesaurus = 2, sameRoot = 3;

// The table's stems sorted bytewise (like std::string_view's operator<), and where each is.
struct StemTable {
    std::vector<std::string> order;
    std::map<std::string, std::uint32_t> index;
    const WordNet* wordNet = nullptr;

    // The entry an entry reads: its own, or for an irregular form its base form's.
    std::uint32_t baseOf(std::uint32_t i) const
    {
        const Stem& s = wordNet->stems.at(order[i]);
        return s.base.empty() ? i : index.at(s.base);
    }
};

unsigned quantised(double value, double scale)
{
    return unsigned(std::lround(value * scale));
}

// The related stems of the entry `base`, packed as the table holds them (weight << 22 | kind << 20
// | entry): the strongest through its meanings and their definitions, then the thesaurus's,
// then those of the same root.
std::vector<std::uint32_t> relatedOf(std::uint32_t base, const WordNet& wordNet, const Thesaurus& thesaurus,
                                     const StemTable& table, const EnglishStemmer& stem)
{
    const double definitionCount = double(wordNet.synsets.size());
    std::vector<std::uint32_t> out;
    const Stem& meaning = wordNet.stems.at(table.order[base]);
    std::vector<std::pair<double, std::uint32_t>> ranked;
    for (const auto& [id, score] : meaning.meaningScores)
        ranked.push_back({-score, id});
    std::sort(ranked.begin(), ranked.end());
    const int used = std::min<int>(meaningsUsed, int(ranked.size()));
    double scoreTotal = 0;
    for (int k = 0; k < used; ++k)
        scoreTotal += -ranked[k].first + 1;

    std::map<std::pair<std::uint32_t, int>, double> weights;  // (entry, kind) -> weight
    auto relate = [&](const std::string& relatedStem, int kind, double weight) {
        const auto found = table.index.find(relatedStem);
        if (found == table.index.end())
            return;
        const std::uint32_t target = table.baseOf(found->second);
        if (target == base)
            return;
        double& w = weights[{target, kind}];
        w = std::max(w, weight);
    };
    for (int k = 0; k < used; ++k) {
        const double share = (-ranked[k].first + 1) / scoreTotal;
        const auto synset = wordNet.synsets.find(ranked[k].second);
        if (synset == wordNet.synsets.end())
            continue;
        for (const std::string& word : synset->second.lemmas)
            if (isSingleWord(word))
                relate(stem(word), sameMeaning, share);
        for (const std::string& word : definitionStems(synset->second.definition, stem))
            relate(word, inDefinition,
                   share * std::log(definitionCount / wordNet.definitionFrequency.at(word)) /
                       std::log(definitionCount));
    }
    std::vector<std::tuple<double, std::uint32_t, int>> strongest;
    for (const auto& [key, w] : weights)
        strongest.push_back({-w, key.first, key.second});
    std::sort(strongest.begin(), strongest.end());
    auto keep = [&](double weight, std::uint32_t kind, std::uint32_t target) {
        const unsigned quantisedWeight = std::min(1023u, quantised(weight, relatedScale));
        if (quantisedWeight > 0)
            out.push_back((quantisedWeight << 22) | (kind << 20) | target);
    };
    for (int k = 0; k < std::min<int>(maxRelated, int(strongest.size())); ++k) {
        const auto [negativeWeight, target, kind] = strongest[k];
        keep(-negativeWeight, std::uint32_t(kind), target);
    }

    // Aiksaurus: the stems sharing most of their meanings with this one.
    if (const auto own = thesaurus.meaningsOf.find(table.order[base]); own != thesaurus.meaningsOf.end()) {
        std::map<std::uint32_t, int> shared;  // entry -> meanings in common
        for (int m : own->second) {
            for (const std::string& other : thesaurus.meanings[m]) {
                const auto found = table.index.find(other);
                if (found != table.index.end() && table.baseOf(found->second) != base)
                    ++shared[table.baseOf(found->second)];
            }
        }
        std::vector<std::pair<double, std::uint32_t>> closest;
        for (const auto& [target, count] : shared) {
            const auto theirs = thesaurus.meaningsOf.find(table.order[target]);
            const double theirCount = theirs == thesaurus.meaningsOf.end() ? 1.0 : double(theirs->second.size());
            closest.push_back({-count / std::sqrt(double(own->second.size()) * theirCount), target});
        }
        std::sort(closest.begin(), closest.end());
        for (int k = 0; k < std::min<int>(maxThesaurus, int(closest.size())); ++k)
            keep(-closest[k].first, inThesaurus, closest[k].second);
    }

    // WordNet's derivationally related forms of the stem's words, in any of its meanings.
    double scoreSum = 0;
    for (const auto& [id, score] : meaning.meaningScores)
        scoreSum += score;
    std::map<std::uint32_t, double> roots;  // entry -> largest share of a meaning that links it
    for (const auto& [id, score] : meaning.meaningScores) {
        const auto synset = wordNet.synsets.find(id);
        if (synset == wordNet.synsets.end())
            continue;
        for (const auto& [source, targetID, targetLemma] : synset->second.derivations) {
            const auto target = wordNet.synsets.find(targetID);
            if (source < 1 || source > int(synset->second.lemmas.size()) ||
                stem(synset->second.lemmas[source - 1]) != table.order[base] || target == wordNet.synsets.end() ||
                targetLemma < 1 || targetLemma > int(target->second.lemmas.size()))
                continue;
            const std::string& lemma = target->second.lemmas[targetLemma - 1];
            if (!isSingleWord(lemma))
                continue;
            const auto found = table.index.find(stem(lemma));
            if (found == table.index.end() || table.baseOf(found->second) == base)
                continue;
            double& w = roots[table.baseOf(found->second)];
            w = std::max(w, score / scoreSum);
        }
    }
    std::vector<std::pair<double, std::uint32_t>> strongestRoots;
    for (const auto& [target, share] : roots)
        strongestRoots.push_back({-std::sqrt(share), target});
    std::sort(strongestRoots.begin(), strongestRoots.end());
    for (int k = 0; k < std::min<int>(maxSameRoot, int(strongestRoots.size())); ++k)
        keep(-strongestRoots[k].first, sameRoot, strongestRoots[k].second);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: ondrel-make-english-lexicon WORDNET_DIR AIKSAURUS_DIR OUTPUT.cpp\n";
        return 2;
    }
    const std::string dir = argv[1];
    const std::string outputPath = argv[3];
    const EnglishStemmer stem;
    if (!stem.valid())
        return 1;

    TagCounts tagCounts;
    WordNet wordNet;
    if (!readTagCounts(dir, tagCounts) || !readIndexes(dir, tagCounts, stem, wordNet) || !readSynsets(dir, wordNet))
        return 1;
    countDefinitions(stem, wordNet);
    if (!readExceptions(dir, stem, wordNet))
        return 1;

    Thesaurus thesaurus;
    if (!readThesaurus(argv[2], stem, thesaurus))
        return 1;

    StemTable table;
    table.wordNet = &wordNet;
    for (const auto& [text, entry] : wordNet.stems) {
        table.index[text] = std::uint32_t(table.order.size());
        table.order.push_back(text);
    }
    if (table.order.size() >= (1u << 20))
        return fail("too many stems for the table's fields");

    FILE* out = std::fopen(outputPath.c_str(), "w");
    if (!out)
        return fail("cannot write " + outputPath);
    std::fprintf(out,
                 "// Generated by ondrel-make-english-lexicon from WordNet and Aiksaurus. Do not edit.\n"
                 "#include \"documents/EnglishLexicon.h\"\n\nnamespace englishLexicon {\n\n"
                 "extern const char stemText[] =\n\"");
    std::vector<std::uint32_t> offsets;
    std::uint32_t textOffset = 0;
    int column = 0;
    for (const std::string& text : table.order) {
        offsets.push_back(textOffset);
        std::fputs(text.c_str(), out);
        textOffset += std::uint32_t(text.size());
        column += int(text.size());
        if (column > 100) {
            std::fputs("\"\n\"", out);
            column = 0;
        }
    }
    std::fprintf(out, "\";\n\n");

    const unsigned unknownWeight = quantised(std::log(1 + double(wordNet.totalCount) / countSmoothing), weightScale);

    std::vector<std::uint32_t> related;
    std::fprintf(out, "extern const Entry entries[] = {\n");
    for (std::uint32_t i = 0; i < table.order.size(); ++i) {
        const std::uint32_t base = table.baseOf(i);
        if (base != i) {  // an irregular form: the embedding reads its base's entry
            std::fprintf(out, "{%u,%u,0,%zu,0,0},\n", offsets[i], base, table.order[i].size());
            continue;
        }
        const std::vector<std::uint32_t> mine = relatedOf(base, wordNet, thesaurus, table, stem);
        const std::uint32_t firstRelated = std::uint32_t(related.size());
        related.insert(related.end(), mine.begin(), mine.end());
        const Stem& meaning = wordNet.stems.at(table.order[base]);
        const unsigned weight =
            quantised(std::log(1 + double(wordNet.totalCount) / (double(meaning.count) + countSmoothing)), weightScale);
        std::fprintf(out, "{%u,%u,%u,%zu,%u,%u},\n", offsets[i], base, firstRelated, table.order[i].size(),
                     unsigned(related.size() - firstRelated), weight);
    }
    std::fprintf(out, "};\n\nextern const std::uint32_t related[] = {\n");
    for (std::size_t i = 0; i < related.size(); ++i)
        std::fprintf(out, "%u,%s", related[i], i % 10 == 9 ? "\n" : "");
    std::fprintf(out,
                 "};\n\nextern const std::size_t entryCount = %zu;\n"
                 "extern const std::uint16_t unknownWordWeight = %u;\n\n} // namespace englishLexicon\n",
                 table.order.size(), unknownWeight);
    return std::fclose(out) == 0 ? 0 : 1;
}
