/*
 * Checks how text is cut into overlapping windows of words. Numbered words make each expected
 * window a simple range, so one table covers the window arithmetic, while a second covers which
 * characters separate words by keeping its texts short enough for one chunk. The remaining tests
 * cover a huge word, mixed separators across several windows, and the offsets that chunkTextAt
 * adds to the same passages.
 */
#include "documents/TextChunker.h"

#include <gtest/gtest.h>

namespace {

// Makes numbered words from first up to but not including end: words(2, 4) gives "w2 w3". Equal
// bounds give an empty string.
QString words(int first, int end, const QString& separator = QStringLiteral(" "))
{
    QStringList list;
    for (int i = first; i < end; ++i)
        list.append(QStringLiteral("w%1").arg(i));
    return list.join(separator);
}

struct WordCountCase {
    int wordCount;
    int chunkSize;
    int overlap;
    // Word numbers of each expected chunk, with the end excluded; an empty list means no chunks at
    // all.
    std::vector<std::pair<int, int>> expectedRanges;
};

class ChunkWordCounts : public testing::TestWithParam<WordCountCase> { };

TEST_P(ChunkWordCounts, windowsFollowTheWordCount)
{
    const WordCountCase& c = GetParam();
    QStringList expected;
    // Expected chunks are joined with single spaces, the form chunkText gives its output.
    for (auto [first, end] : c.expectedRanges)
        expected.append(words(first, end));
    EXPECT_EQ(chunkText(words(0, c.wordCount), c.chunkSize, c.overlap), expected);
}

// Each window starts chunkSize - overlap words after the last, here 200 - 30 = 170, and the first
// window to reach the end is the final one. So 370 words need two chunks, as 170 + 200 = 370,
// while one word more adds a third from 340. Without that stop, a tail made only of overlap would
// follow.
INSTANTIATE_TEST_SUITE_P(
    TextChunker, ChunkWordCounts,
    testing::Values(
        WordCountCase{0, 200, 30, {}}, WordCountCase{1, 200, 30, {{0, 1}}}, WordCountCase{200, 200, 30, {{0, 200}}},
        WordCountCase{201, 200, 30, {{0, 200}, {170, 201}}}, WordCountCase{370, 200, 30, {{0, 200}, {170, 370}}},
        WordCountCase{371, 200, 30, {{0, 200}, {170, 370}, {340, 371}}},
        WordCountCase{1000, 200, 30, {{0, 200}, {170, 370}, {340, 540}, {510, 710}, {680, 880}, {850, 1000}}},
        WordCountCase{5, 2, 0, {{0, 2}, {2, 4}, {4, 5}}},
        // An overlap not smaller than the size still advances one word per chunk.
        WordCountCase{5, 2, 2, {{0, 2}, {1, 3}, {2, 4}, {3, 5}}}, WordCountCase{4, 2, 7, {{0, 2}, {1, 3}, {2, 4}}}));

struct SeparatorCase {
    // Printed when a case fails, since many of the separators are invisible in the output.
    const char* name;
    QString text;
    QStringList expected;
};

class ChunkSeparators : public testing::TestWithParam<SeparatorCase> { };

TEST_P(ChunkSeparators, whiteSpaceSeparatesWordsAndNothingElseDoes)
{
    // No text here comes near 200 words, so a wrong result points to the splitting and not to the
    // windows.
    EXPECT_EQ(chunkText(GetParam().text, 200, 30), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    TextChunker, ChunkSeparators,
    testing::Values(
        SeparatorCase{"empty", QString(), {}},
        SeparatorCase{"white space only", QStringLiteral(" \t\n\r\n\f\v \u00a0\u2028 "), {}},
        SeparatorCase{"runs of white space",
                      QStringLiteral("\n\n  one \t\t two\n\n\nthree  \n"),
                      {QStringLiteral("one two three")}},
        SeparatorCase{"CR LF", QStringLiteral("one\r\ntwo\r\n"), {QStringLiteral("one two")}},
        SeparatorCase{"page breaks", QStringLiteral("end.\n\nNext page\n\n"), {QStringLiteral("end. Next page")}},
        SeparatorCase{"no-break space", QStringLiteral("10\u00a0km"), {QStringLiteral("10 km")}},
        SeparatorCase{"narrow no-break space", QStringLiteral("a\u202fb"), {QStringLiteral("a b")}},
        SeparatorCase{"line and paragraph separators", QStringLiteral("a\u2028b\u2029c"), {QStringLiteral("a b c")}},
        SeparatorCase{"ideographic space",
                      QStringLiteral("\u65e5\u672c\u3000\u8a9e"),
                      {QStringLiteral("\u65e5\u672c \u8a9e")}},
        SeparatorCase{"zero-width space is not white space",
                      QStringLiteral("a\u200bb c"),
                      {QStringLiteral("a\u200bb c")}},
        SeparatorCase{"punctuation stays with its word",
                      QStringLiteral("Hello , world!  (yes)"),
                      {QStringLiteral("Hello , world! (yes)")}},
        // A combining mark after a space belongs to the space's cluster and goes with it.
        SeparatorCase{"mark on a space", QStringLiteral("a \u0301b"), {QStringLiteral("a b")}},
        SeparatorCase{"mark on a letter", QStringLiteral("e\u0301 x"), {QStringLiteral("e\u0301 x")}},
        SeparatorCase{"emoji and surrogates",
                      QStringLiteral("\U0001F600\U0001F44D\U0001F3FD  \U00010348"),
                      {QStringLiteral("\U0001F600\U0001F44D\U0001F3FD \U00010348")}}));

TEST(TextChunker, aVeryLongWordIsNeverCut)
{
    // One word of 5020 characters. The chunk size counts words, not characters, so all three words
    // still fit in a single chunk.
    const QString url = QStringLiteral("https://example.org/") + QString(5000, QLatin1Char('x'));
    EXPECT_EQ(chunkText(QStringLiteral("see ") + url + QStringLiteral(" now"), 200, 30),
              QStringList{QStringLiteral("see ") + url + QStringLiteral(" now")});
}

TEST(TextChunker, separatorsInsideALongTextBecomeSingleSpaces)
{
    // Five separator characters stand between neighbouring words; were each counted as a break of
    // its own, empty words would shift the windows. The starts stay at 0, 170 and 340.
    const QStringList chunks = chunkText(words(0, 371, QStringLiteral(" \r\n\t\u00a0")), 200, 30);
    ASSERT_EQ(chunks.size(), 3);
    EXPECT_EQ(chunks[2], words(340, 371));
}

}  // namespace

// Each passage says where its first word begins in the text, whatever separates the words.
TEST(TextChunker, eachPassageStartsAtItsFirstWord)
{
    const QString text = QStringLiteral("  alpha\u00a0beta\r\ngamma\u2029delta  epsilon\tzeta eta theta ");
    // Eight words in windows of 3 with 1 shared advance by 2, so chunks start at words 0, 2, 4 and
    // 6, and the last holds just two words.
    const QList<TextChunk> chunks = chunkTextAt(text, 3, 1);
    ASSERT_EQ(chunks.size(), 4);
    const QStringList expected{QStringLiteral("alpha"), QStringLiteral("gamma"), QStringLiteral("epsilon"),
                               QStringLiteral("eta")};
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        EXPECT_TRUE(chunks[i].text.startsWith(expected[i])) << chunks[i].text.toStdString();
        // The start counts characters in the original text, not in the cleaned passage: "alpha"
        // begins at 2, after the leading spaces.
        EXPECT_EQ(text.mid(chunks[i].start, expected[i].size()), expected[i]) << i;
    }
    QStringList texts;
    for (const TextChunk& chunk : chunks)
        texts.append(chunk.text);
    // Both functions must cut alike, so that an offset from one fits the passages of the other.
    EXPECT_EQ(texts, chunkText(text, 3, 1));
}
