#include "documents/EnglishSentenceEmbedding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>

namespace {

double cosine(const std::vector<double>& a, const std::vector<double>& b)
{
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

TEST(EnglishSentenceEmbedding, givesUnitVectorsOfTheFixedDimension)
{
    EnglishSentenceEmbedding model;
    for (const QString& text : {QStringLiteral("Anne walked to the harbour."), QStringLiteral("x9"),
                                QStringLiteral("Café société, naïve résumé"), QStringLiteral("\u65e5\u672c\u8a9e")}) {
        const auto vector = model.vector(text);
        ASSERT_TRUE(vector) << text.toStdString();
        ASSERT_EQ(vector->size(), std::size_t(EnglishSentenceEmbedding::dimension));
        EXPECT_NEAR(cosine(*vector, *vector), 1.0, 1e-12);
    }
}

TEST(EnglishSentenceEmbedding, textWithoutAUsableWordGivesNothing)
{
    EnglishSentenceEmbedding model;
    for (const QString& text :
         {QStringLiteral("..."), QStringLiteral("it is what it was"), QStringLiteral("a b c --- !?")})
        EXPECT_FALSE(model.vector(text)) << text.toStdString();
}

TEST(EnglishSentenceEmbedding, caseAndWordFormsDoNotMatterButWordsDo)
{
    EnglishSentenceEmbedding model;
    const auto a = *model.vector(QStringLiteral("The sailors were walking along the harbour walls"));
    const auto b = *model.vector(QStringLiteral("SAILOR WALKS ALONG HARBOUR WALL"));
    const auto c = *model.vector(QStringLiteral("A baronet's debts and his extravagant household"));
    EXPECT_GT(cosine(a, b), 0.6);
    EXPECT_LT(std::abs(cosine(a, c)), 0.2);
}

TEST(EnglishSentenceEmbedding, irregularFormsCountAsTheirBaseForm)
{
    EnglishSentenceEmbedding model;
    const std::pair<const char*, const char*> pairs[] = {
        {"The sailor took the boat", "The sailor takes the boat"},
        {"mice in the granary", "a mouse in the granary"},
        {"She wrote letters", "She writes letters"},
    };
    for (const auto& [irregular, regular] : pairs)
        EXPECT_EQ(*model.vector(QString::fromUtf8(irregular)), *model.vector(QString::fromUtf8(regular))) << irregular;
}

// A word brings in, more weakly, words of the same meaning, the words that
// define it, its neighbours in the thesaurus and words of the same root, so
// texts that say the same thing in other words still match.
TEST(EnglishSentenceEmbedding, wordsOfRelatedMeaningScoreAboveUnrelatedOnes)
{
    EnglishSentenceEmbedding model;
    struct Case {
        const char* word;
        const char* related;
        const char* unrelated;
    };
    const Case cases[] = {
        {"story", "narrative", "harbour"},
        {"suggest", "propose", "kitchen"},
        {"sure", "confident", "a green hill"},
        {"physician", "doctor", "umbrella"},
        {"tired", "weary", "a letter"},  // thesaurus
        {"explain", "explanation", "the garden"},  // same root
        {"able", "ability", "winter"},
    };
    for (const Case& c : cases) {
        const auto word = *model.vector(QString::fromUtf8(c.word));
        const double related = cosine(word, *model.vector(QString::fromUtf8(c.related)));
        const double unrelated = cosine(word, *model.vector(QString::fromUtf8(c.unrelated)));
        EXPECT_GT(related, unrelated + 0.2) << c.word << " / " << c.related << " / " << c.unrelated;
    }
}

// Names recur all through a document, so they count for less than other words;
// a capital at the start of a sentence doesn't make a name.
TEST(EnglishSentenceEmbedding, capitalisedWordsInsideASentenceWeighLess)
{
    EnglishSentenceEmbedding model;
    const auto walter = *model.vector(QStringLiteral("walter"));
    const auto asName = *model.vector(QStringLiteral("They met Walter at the harbour"));
    const auto asWord = *model.vector(QStringLiteral("they met walter at the harbour"));
    EXPECT_LT(cosine(walter, asName), cosine(walter, asWord) - 0.05);
    EXPECT_EQ(*model.vector(QStringLiteral("Walter met them. Harbour walls!")),
              *model.vector(QStringLiteral("walter met them. harbour walls!")));
}

// Stored vectors must stay comparable with new ones: the same text has to give
// the same bits on every run, build and machine.
TEST(EnglishSentenceEmbedding, vectorsAreStableBitForBit)
{
    EnglishSentenceEmbedding model;
    const auto vector = *model.vector(QStringLiteral("Sir Walter Elliot, of Kellynch Hall, in Somersetshire"));
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (double value : vector) {
        digest ^= std::bit_cast<std::uint64_t>(value);
        digest *= 0x100000001b3ull;
    }
    EXPECT_EQ(digest, 0x25acf00494616083ull);
    EXPECT_EQ(vector,
              *EnglishSentenceEmbedding().vector(
                  QStringLiteral("Sir Walter Elliot, of Kellynch Hall, in Somersetshire")));
}

}  // namespace
