/*
 * Parses the WordNet and Aiksaurus files into maps keyed by stem or by synset id. The readers
 * build on one another: readIndexes() needs the tag counts, countDefinitions() needs the synsets,
 * and readExceptions() needs the lemmas and stems that readIndexes() stored. Index and data files
 * produce the same synset id, part of speech << 24 | offset, and that id is what joins a stem's
 * scores to a synset's words. A reader that returns false may leave its output partly filled.
 */
#include "LexiconSources.h"

#include "documents/EnglishStopWords.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace lexicon {

namespace {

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

}  // namespace

bool isSingleWord(const std::string& lemma)
{
    // "o'clock" passes, but a leading or trailing apostrophe does not. Underscores, hyphens and
    // capitals fail the test below, so callers lower-case first where the source has capitals.
    if (lemma.empty() || lemma.front() == '\'' || lemma.back() == '\'')
        return false;
    return std::all_of(lemma.begin(), lemma.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; });
}

std::uint32_t posCode(char pos)
{
    switch (pos) {
    case 'n': return 0;
    case 'v': return 1;
    // Satellite adjectives ('s') share the code of 'a' because both are stored in data.adj; a
    // separate code would give one synset two ids.
    case 'a':
    case 's': return 2;
    default: return 3;
    }
}

std::vector<std::string> definitionStems(const std::string& text, const EnglishStemmer& stem)
{
    std::vector<std::string> out;
    std::string word;
    // Ends the current word. Stop words are tested before stemming, in the form they have in the
    // text, and single letters are dropped. "A 3-legged dog" leaves the stems of "legged" and
    // "dog". Repeats stay in the result.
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
    // The text may end in the middle of a word, with no separator to flush it.
    flush();
    return out;
}

int fail(const std::string& what)
{
    std::cerr << "ondrel-make-english-lexicon: " << what << "\n";
    return 1;
}

bool readTagCounts(const std::string& dir, TagCounts& tagCounts)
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
        // The digit after '%' is the sense type: "dog%1:05:00::" is a noun, code 0. Types 3 and 5,
        // adjective and satellite, both become 2, in agreement with posCode().
        const std::uint32_t pos = type == '1' ? 0 : type == '2' ? 1 : type == '4' ? 3 : 2;
        tagCounts[{key.substr(0, percent), pos, senseNumber}] += count;
    }
    return true;
}

bool readIndexes(const std::string& dir, const TagCounts& tagCounts, const EnglishStemmer& stem, WordNet& wordNet)
{
    auto& stems = wordNet.stems;
    auto& lemmas = wordNet.lemmas;
    auto& totalCount = wordNet.totalCount;
    for (const char* file : {"noun", "verb", "adj", "adv"}) {
        const bool read = forEachLine(dir + "/index." + file, [&](const std::string& line) {
            if (line.empty() || line[0] == ' ')
                return;  // licence header
            std::istringstream fields(line);
            std::string lemma, pos, symbol;
            int synsetCount, pointerCount, senseCount, taggedSenseCount;
            fields >> lemma >> pos >> synsetCount >> pointerCount;
            // The number of pointer symbols varies by line, so they have to be read past to reach
            // the counts and offsets behind them.
            for (int i = 0; i < pointerCount; ++i)
                fields >> symbol;
            fields >> senseCount >> taggedSenseCount;
            if (!fields || !isSingleWord(lemma))
                return;
            lemmas.insert(lemma);
            const std::uint32_t code = posCode(pos[0]);
            // Lemmas with the same stem share one entry, so their counts and scores add up here.
            Stem& entry = stems[stem(lemma)];
            std::uint32_t offset;
            for (int sense = 1; sense <= synsetCount && fields >> offset; ++sense) {
                const auto found = tagCounts.find({lemma, code, sense});
                const std::uint64_t count = found == tagCounts.end() ? 0 : found->second;
                entry.count += count;
                totalCount += count;
                // The rank bonus orders untagged senses: sense 1 adds 0.5 and sense 2 adds 0.25,
                // while sense 2 tagged three times adds 3.25. The bonus is at most 0.5, so within
                // one lemma a single tag outweighs it. The offset must stay below 1 << 24 to leave
                // the code's bits alone.
                entry.meaningScores[(code << 24) | offset] += double(count) + 0.5 / sense;
            }
        });
        if (!read)
            return false;
    }

    return true;
}

bool readSynsets(const std::string& dir, WordNet& wordNet)
{
    auto& synsets = wordNet.synsets;
    for (const char* file : {"noun", "verb", "adj", "adv"}) {
        const bool read = forEachLine(dir + "/data." + file, [&](const std::string& line) {
            if (line.empty() || line[0] == ' ')
                return;
            // The bar divides the fields from the definition. Without one, the whole line is read
            // as fields and the definition stays empty.
            const auto bar = line.find(" | ");
            std::istringstream fields(line.substr(0, bar));
            std::uint32_t offset;
            std::string lexFile, type, wordCountHex;
            fields >> offset >> lexFile >> type >> wordCountHex;
            if (!fields)
                return;
            Synset synset;
            // The word count is hexadecimal, "0a" for ten, unlike the pointer count further down,
            // which is decimal.
            const int wordCount = int(std::stoul(wordCountHex, nullptr, 16));
            for (int w = 0; w < wordCount; ++w) {
                std::string word, lexID;
                fields >> word >> lexID;
                if (const auto marker = word.find('('); marker != std::string::npos)
                    word.resize(marker);  // adjective position markers: "certain(p)"
                std::transform(word.begin(), word.end(), word.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
                // Phrases are kept too, since pointers refer to words by position and leaving one
                // out would shift the numbers after it.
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
                // "0102" links word 1 of this synset to word 2 of the target. "0000" relates the
                // synsets as wholes and names no words, so it is passed over.
                if (symbol == "+" && lemmas != 0)
                    synset.derivations.push_back(
                        {int(lemmas >> 8), (posCode(targetPos[0]) << 24) | targetOffset, int(lemmas & 0xFF)});
            }
            if (bar != std::string::npos) {
                synset.definition = line.substr(bar + 3);
                // Example sentences are quoted and follow the definition, so the text is cut at
                // the first quotation mark.
                if (const auto quote = synset.definition.find('"'); quote != std::string::npos)
                    synset.definition.resize(quote);
            }
            synsets[(posCode(type[0]) << 24) | offset] = std::move(synset);
        });
        if (!read)
            return false;
    }

    return true;
}

void countDefinitions(const EnglishStemmer& stem, WordNet& wordNet)
{
    for (const auto& [id, synset] : wordNet.synsets) {
        // Repeats are removed so that a definition using a stem twice counts once. Each stem found
        // in a definition thus has a frequency of at least 1, which relatedOf() in main.cpp relies
        // on when it looks it up with at() and divides by it.
        std::vector<std::string> seen = definitionStems(synset.definition, stem);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (const std::string& s : seen)
            ++wordNet.definitionFrequency[s];
    }
}

bool readExceptions(const std::string& dir, const EnglishStemmer& stem, WordNet& wordNet)
{
    for (const char* file : {"noun", "verb", "adj", "adv"}) {
        const bool read = forEachLine(dir + "/" + file + ".exc", [&](const std::string& line) {
            std::istringstream fields(line);
            std::string form, base;
            if (!(fields >> form >> base) || !isSingleWord(form) || !isSingleWord(base) || wordNet.lemmas.count(form))
                return;
            const std::string formStem = stem(form);
            const std::string baseStem = stem(base);
            // An entry is needed only if stemming does not already join the two forms, the form's
            // stem is still free and the base has an entry to point at. "took take" qualifies; a
            // form whose stem equals its base's does not. Once a form's stem is entered, later
            // lines for it are ignored, so the first base wins.
            if (formStem == baseStem || wordNet.stems.count(formStem) || !wordNet.stems.count(baseStem))
                return;
            wordNet.stems[formStem].base = baseStem;
        });
        if (!read)
            return false;
    }

    return true;
}

bool readThesaurus(const std::string& dir, const EnglishStemmer& stem, Thesaurus& thesaurus)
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
    // Reads a big-endian 16-bit number, so bytes 01 02 give 258. The caller must make sure that at
    // + 1 is inside the data.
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
        // A word's own meaning numbers are skipped, because meaningsOf is built from meanings.dat
        // below. The word's position in this list is the number meanings.dat uses for it.
        while (at + 1 < wordData.size() && number(wordData, at) != 0xFFFF)
            at += 2;
        at += 2;
    }
    // The inner loop stops on the end mark, so the step passes its 2 bytes and the next meaning's
    // 4 title bytes. Three words at bytes 4 to 9 put the mark at 10 and the next word list at 16.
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
        // Words that share a stem count once per meaning; otherwise meaningsOf would list the
        // meaning twice and distort the cosine computed from the list sizes.
        std::sort(stems.begin(), stems.end());
        stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
        thesaurus.meanings.push_back(std::move(stems));
    }
    // Files of another kind can parse without an error but yield few entries, so a minimum size is
    // required of both lists.
    if (words.size() < 1000 || thesaurus.meanings.size() < 1000) {
        fail(dir + " does not hold the Aiksaurus thesaurus");
        return false;
    }
    // Inverts the lists once all meanings are in place; each stem's meaning numbers come out in
    // rising order.
    for (std::size_t m = 0; m < thesaurus.meanings.size(); ++m)
        for (const std::string& member : thesaurus.meanings[m])
            thesaurus.meaningsOf[member].push_back(int(m));
    return true;
}

}  // namespace lexicon
