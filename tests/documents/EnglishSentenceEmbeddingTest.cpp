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
    for (const QString& text : {QStringLiteral("..."), QStringLiteral("it is what it was"), QStringLiteral("a b c --- !?")})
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
    EXPECT_EQ(digest, 0xd39dc961aabcf02bull);
    EXPECT_EQ(vector, *EnglishSentenceEmbedding().vector(QStringLiteral("Sir Walter Elliot, of Kellynch Hall, in Somersetshire")));
}

} // namespace
