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
#include "documents/EnglishStopWords.h"

#include <libstemmer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int meaningsUsed = 2;
constexpr int maxRelated = 12;
constexpr int maxSameRoot = 4;
constexpr int maxThesaurus = 4;
constexpr double countSmoothing = 10;
constexpr double weightScale = 1024;  // EnglishLexicon.h: Entry::weight
constexpr double relatedScale = 1023;  // EnglishLexicon.h: relatedWeight
// EnglishLexicon.h: Relation
constexpr std::uint32_t sameMeaning = 0, inDefinition = 1, inThesaurus = 2, sameRoot = 3;

sb_stemmer* stemmer;

std::string stem(const std::string& word)
{
    const sb_symbol* s = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), int(word.size()));
    return std::string(reinterpret_cast<const char*>(s), std::size_t(sb_stemmer_length(stemmer)));
}

// Lemmas the embedding can meet as one word: lower-case letters, digits and
// inner apostrophes.
bool isSingleWord(const std::string& lemma)
{
    if (lemma.empty() || lemma.front() == '\'' || lemma.back() == '\'')
        return false;
    return std::all_of(lemma.begin(), lemma.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; });
}

// Synset ids: part of speech (0 noun, 1 verb, 2 adjective, 3 adverb) << 24 | byte offset.
std::uint32_t posCode(char pos)
{
    switch (pos) {
    case 'n': return 0;
    case 'v': return 1;
    case 'a':
    case 's': return 2;
    default: return 3;
    }
}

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

// Content-word stems of a definition.
std::vector<std::string> definitionStems(const std::string& text)
{
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (word.size() > 1 && !isEnglishStopWord(word))
            out.push_back(stem(word));
        word.clear();
    };
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            word += char(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c == '\'' && !word.empty()))
            word += c;
        else
            flush();
    }
    flush();
    return out;
}

int fail(const std::string& what)
{
    std::cerr << "ondrel-make-english-lexicon: " << what << "\n";
    return 1;
}

// Calls onLine with each line of a WordNet file; says so and gives false when
// the file is missing.
template <typename OnLine>
bool forEachLine(const std::string& path, OnLine&& onLine)
{
    std::ifstream in(path);
    if (!in) {
        fail(path + " is missing");
        return false;
    }
    std::string line;
    while (std::getline(in, line))
        onLine(line);
    return true;
}

bool readTagCounts(const std::string& dir,
                   std::map<std::tuple<std::string, std::uint32_t, int>, std::uint64_t>& tagCounts)
{
    std::ifstream in(dir + "/cntlist.rev");
    if (!in) {
        fail(dir + "/cntlist.rev is missing");
        return false;
    }
    std::string key;
    int senseNumber;
    std::uint64_t count;
    while (in >> key >> senseNumber >> count) {
        const auto percent = key.find('%');
        if (percent == std::string::npos || percent + 1 >= key.size())
            continue;
        const char type = key[percent + 1];
        const std::uint32_t pos = type == '1' ? 0 : type == '2' ? 1 : type == '4' ? 3 : 2;
        tagCounts[{key.substr(0, percent), pos, senseNumber}] += count;
    }
    return true;
}

// Aiksaurus: the stems of the single words of each meaning (see the top of this file).
bool readThesaurus(const std::string& dir, std::vector<std::vector<std::string>>& meanings)
{
    auto readAll = [](const std::string& path, std::string& bytes) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    std::string wordData, meaningData;
    if (!readAll(dir + "/words.dat", wordData)) {
        fail(dir + "/words.dat is missing");
        return false;
    }
    if (!readAll(dir + "/meanings.dat", meaningData)) {
        fail(dir + "/meanings.dat is missing");
        return false;
    }
    auto number = [](const std::string& bytes, std::size_t at) {
        return unsigned(static_cast<unsigned char>(bytes[at])) << 8 | static_cast<unsigned char>(bytes[at + 1]);
    };
    std::vector<std::string> words;
    for (std::size_t at = 0; at < wordData.size();) {
        const std::size_t end = wordData.find('\0', at);
        if (end == std::string::npos)
            break;
        words.push_back(wordData.substr(at, end - at));
        at = end + 1;
        while (at + 1 < wordData.size() && number(wordData, at) != 0xFFFF)
            at += 2;
        at += 2;
    }
    for (std::size_t at = 4; at + 1 < meaningData.size(); at += 4 + 2) {  // skip the two title words
        std::vector<std::string> stems;
        for (; at + 1 < meaningData.size() && number(meaningData, at) != 0xFFFF; at += 2) {
            const unsigned word = number(meaningData, at);
            if (word >= words.size()) {
                fail(dir + "/meanings.dat names a word that words.dat lacks");
                return false;
            }
            if (isSingleWord(words[word]))
                stems.push_back(stem(words[word]));
        }
        std::sort(stems.begin(), stems.end());
        stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
        meanings.push_back(std::move(stems));
    }
    if (words.size() < 1000 || meanings.size() < 1000) {
        fail(dir + " does not hold the Aiksaurus thesaurus");
        return false;
    }
    return true;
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
    stemmer = sb_stemmer_new("english", "UTF_8");
    if (!stemmer)
        return 1;

    std::map<std::tuple<std::string, std::uint32_t, int>, std::uint64_t> tagCounts;  // (lemma, pos, sense) -> count
    if (!readTagCounts(dir, tagCounts))
        return 1;

    // index.<pos>: each lemma's synsets, most frequent sense first.
    std::map<std::string, Stem> stems;
    std::set<std::string> lemmas;
    std::uint64_t totalCount = 0;
    for (const char* file : {"noun", "verb", "adj", "adv"}) {
        const bool read = forEachLine(dir + "/index." + file, [&](const std::string& line) {
            if (line.empty() || line[0] == ' ')
                return;  // licence header
            std::istringstream fields(line);
            std::string lemma, pos, symbol;
            int synsetCount, pointerCount, senseCount, taggedSenseCount;
            fields >> lemma >> pos >> synsetCount >> pointerCount;
            for (int i = 0; i < pointerCount; ++i)
                fields >> symbol;
            fields >> senseCount >> taggedSenseCount;
            if (!fields || !isSingleWord(lemma))
                return;
            lemmas.insert(lemma);
            const std::uint32_t code = posCode(pos[0]);
            Stem& entry = stems[stem(lemma)];
            std::uint32_t offset;
            for (int sense = 1; sense <= synsetCount && fields >> offset; ++sense) {
                const auto found = tagCounts.find({lemma, code, sense});
                const std::uint64_t count = found == tagCounts.end() ? 0 : found->second;
                entry.count += count;
                totalCount += count;
                entry.meaningScores[(code << 24) | offset] += double(count) + 0.5 / sense;
            }
        });
        if (!read)
            return 1;
    }

    // data.<pos>: each synset's words and definition (without its examples).
    std::map<std::uint32_t, Synset> synsets;
    for (const char* file : {"noun", "verb", "adj", "adv"}) {
        const bool read = forEachLine(dir + "/data." + file, [&](const std::string& line) {
            if (line.empty() || line[0] == ' ')
                return;
            const auto bar = line.find(" | ");
            std::istringstream fields(line.substr(0, bar));
            std::uint32_t offset;
            std::string lexFile, type, wordCountHex;
            fields >> offset >> lexFile >> type >> wordCountHex;
            if (!fields)
                return;
            Synset synset;
            const int wordCount = int(std::stoul(wordCountHex, nullptr, 16));
            for (int w = 0; w < wordCount; ++w) {
                std::string word, lexID;
                fields >> word >> lexID;
                if (const auto marker = word.find('('); marker != std::string::npos)
                    word.resize(marker);  // adjective position markers: "certain(p)"
                std::transform(word.begin(), word.end(), word.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
                synset.lemmas.push_back(word);
            }
            int pointerCount = 0;
            fields >> pointerCount;
            for (int p = 0; p < pointerCount; ++p) {
                std::string symbol, targetPos, sourceTarget;
                std::uint32_t targetOffset;
                if (!(fields >> symbol >> targetOffset >> targetPos >> sourceTarget))
                    break;
                const unsigned lemmas = unsigned(std::stoul(sourceTarget, nullptr, 16));  // source << 8 | target
                if (symbol == "+" && lemmas != 0)
                    synset.derivations.push_back(
                        {int(lemmas >> 8), (posCode(targetPos[0]) << 24) | targetOffset, int(lemmas & 0xFF)});
            }
            if (bar != std::string::npos) {
                synset.definition = line.substr(bar + 3);
                if (const auto quote = synset.definition.find('"'); quote != std::string::npos)
                    synset.definition.resize(quote);
            }
            synsets[(posCode(type[0]) << 24) | offset] = std::move(synset);
        });
        if (!read)
            return 1;
    }

    // In how many definitions each stem occurs.
    std::map<std::string, int> definitionFrequency;
    for (const auto& [id, synset] : synsets) {
        std::vector<std::string> seen = definitionStems(synset.definition);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (const std::string& s : seen)
            ++definitionFrequency[s];
    }
    const double definitionCount = double(synsets.size());

    for (const char* file : {"noun", "verb", "adj", "adv"}) {
        const bool read = forEachLine(dir + "/" + file + ".exc", [&](const std::string& line) {
            std::istringstream fields(line);
            std::string form, base;
            if (!(fields >> form >> base) || !isSingleWord(form) || !isSingleWord(base) || lemmas.count(form))
                return;
            const std::string formStem = stem(form);
            const std::string baseStem = stem(base);
            if (formStem == baseStem || stems.count(formStem) || !stems.count(baseStem))
                return;
            stems[formStem].base = baseStem;
        });
        if (!read)
            return 1;
    }

    std::vector<std::vector<std::string>> thesaurusMeanings;
    if (!readThesaurus(argv[2], thesaurusMeanings))
        return 1;
    std::map<std::string, std::vector<int>> thesaurusMeaningsOf;  // stem -> its meanings
    for (std::size_t m = 0; m < thesaurusMeanings.size(); ++m)
        for (const std::string& member : thesaurusMeanings[m])
            thesaurusMeaningsOf[member].push_back(int(m));

    std::vector<std::string> order;  // sorted bytewise, like std::string_view's operator<
    std::map<std::string, std::uint32_t> index;
    for (const auto& [text, entry] : stems) {
        index[text] = std::uint32_t(order.size());
        order.push_back(text);
    }
    if (order.size() >= (1u << 20))
        return fail("too many stems for the table's fields");
    auto baseOf = [&](std::uint32_t i) { return stems[order[i]].base.empty() ? i : index[stems[order[i]].base]; };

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
    for (const std::string& text : order) {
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

    auto quantised = [](double value, double scale) { return unsigned(std::lround(value * scale)); };
    const unsigned unknownWeight = quantised(std::log(1 + double(totalCount) / countSmoothing), weightScale);

    std::vector<std::uint32_t> related;
    std::fprintf(out, "extern const Entry entries[] = {\n");
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        const std::uint32_t base = baseOf(i);
        if (base != i) {  // an irregular form: the embedding reads its base's entry
            std::fprintf(out, "{%u,%u,0,%zu,0,0},\n", offsets[i], base, order[i].size());
            continue;
        }
        const Stem& meaning = stems[order[base]];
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
            const auto found = index.find(relatedStem);
            if (found == index.end())
                return;
            const std::uint32_t target = baseOf(found->second);
            if (target == base)
                return;
            double& w = weights[{target, kind}];
            w = std::max(w, weight);
        };
        for (int k = 0; k < used; ++k) {
            const double share = (-ranked[k].first + 1) / scoreTotal;
            const auto synset = synsets.find(ranked[k].second);
            if (synset == synsets.end())
                continue;
            for (const std::string& word : synset->second.lemmas)
                if (isSingleWord(word))
                    relate(stem(word), sameMeaning, share);
            for (const std::string& word : definitionStems(synset->second.definition))
                relate(word, inDefinition,
                       share * std::log(definitionCount / definitionFrequency[word]) / std::log(definitionCount));
        }
        std::vector<std::tuple<double, std::uint32_t, int>> strongest;
        for (const auto& [key, w] : weights)
            strongest.push_back({-w, key.first, key.second});
        std::sort(strongest.begin(), strongest.end());
        const std::uint32_t firstRelated = std::uint32_t(related.size());
        auto keep = [&](double weight, std::uint32_t kind, std::uint32_t target) {
            const unsigned quantisedWeight = std::min(1023u, quantised(weight, relatedScale));
            if (quantisedWeight > 0)
                related.push_back((quantisedWeight << 22) | (kind << 20) | target);
        };
        for (int k = 0; k < std::min<int>(maxRelated, int(strongest.size())); ++k) {
            const auto [negativeWeight, target, kind] = strongest[k];
            keep(-negativeWeight, std::uint32_t(kind), target);
        }

        // Aiksaurus: the stems sharing most of their meanings with this one.
        if (const auto own = thesaurusMeaningsOf.find(order[base]); own != thesaurusMeaningsOf.end()) {
            std::map<std::uint32_t, int> shared;  // entry -> meanings in common
            for (int m : own->second) {
                for (const std::string& other : thesaurusMeanings[m]) {
                    const auto found = index.find(other);
                    if (found != index.end() && baseOf(found->second) != base)
                        ++shared[baseOf(found->second)];
                }
            }
            std::vector<std::pair<double, std::uint32_t>> closest;
            for (const auto& [target, count] : shared) {
                const auto theirs = thesaurusMeaningsOf.find(order[target]);
                const double theirCount = theirs == thesaurusMeaningsOf.end() ? 1.0 : double(theirs->second.size());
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
            const auto synset = synsets.find(id);
            if (synset == synsets.end())
                continue;
            for (const auto& [source, targetID, targetLemma] : synset->second.derivations) {
                const auto target = synsets.find(targetID);
                if (source < 1 || source > int(synset->second.lemmas.size()) ||
                    stem(synset->second.lemmas[source - 1]) != order[base] || target == synsets.end() ||
                    targetLemma < 1 || targetLemma > int(target->second.lemmas.size()))
                    continue;
                const std::string& lemma = target->second.lemmas[targetLemma - 1];
                if (!isSingleWord(lemma))
                    continue;
                const auto found = index.find(stem(lemma));
                if (found == index.end() || baseOf(found->second) == base)
                    continue;
                double& w = roots[baseOf(found->second)];
                w = std::max(w, score / scoreSum);
            }
        }
        std::vector<std::pair<double, std::uint32_t>> strongestRoots;
        for (const auto& [target, share] : roots)
            strongestRoots.push_back({-std::sqrt(share), target});
        std::sort(strongestRoots.begin(), strongestRoots.end());
        for (int k = 0; k < std::min<int>(maxSameRoot, int(strongestRoots.size())); ++k)
            keep(-strongestRoots[k].first, sameRoot, strongestRoots[k].second);
        const unsigned weight =
            quantised(std::log(1 + double(totalCount) / (double(meaning.count) + countSmoothing)), weightScale);
        std::fprintf(out, "{%u,%u,%u,%zu,%u,%u},\n", offsets[i], base, firstRelated, order[i].size(),
                     unsigned(related.size() - firstRelated), weight);
    }
    std::fprintf(out, "};\n\nextern const std::uint32_t related[] = {\n");
    for (std::size_t i = 0; i < related.size(); ++i)
        std::fprintf(out, "%u,%s", related[i], i % 10 == 9 ? "\n" : "");
    std::fprintf(out,
                 "};\n\nextern const std::size_t entryCount = %zu;\n"
                 "extern const std::uint16_t unknownWordWeight = %u;\n\n} // namespace englishLexicon\n",
                 order.size(), unknownWeight);
    sb_stemmer_delete(stemmer);
    return std::fclose(out) == 0 ? 0 : 1;
}
