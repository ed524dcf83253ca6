/*
 * Drives the service with loaders made in the tests: a lambda counts how often the embedding is
 * asked for, and a recording embedding shows which text reaches it. Together they pin down
 * trimming, loading on first need, and retrying after a failed load. The last test uses the
 * process-wide service instead and moves it through three folder settings in order, so each step
 * starts from the state the one before left.
 */
#include "documents/EmbeddingService.h"
#include "documents/NeuralSentenceEmbedding.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Remembers the texts it was asked for and answers with their length.
class RecordingEmbedding : public SentenceEmbedding {
public:
    explicit RecordingEmbedding(QStringList* seen)
        : m_seen(seen)
    { }
    std::optional<std::vector<double>> vector(const QString& text) override
    {
        // The text's length tells inputs apart. Negative zero compares equal to 0.0, so only its
        // sign bit shows whether the value came through untouched.
        m_seen->append(text);
        return std::vector<double>{double(text.size()), -0.0};
    }

private:
    // Not owned: the test's list has to outlive the service that holds this embedding.
    QStringList* m_seen;
};

TEST(EmbeddingService, blankTextGivesNothingWithoutLoadingTheEmbedding)
{
    int loads = 0;
    // A null embedding would make embed() fail as well, so the empty results alone prove nothing;
    // the load count does.
    EmbeddingService service([&] {
        ++loads;
        return std::unique_ptr<SentenceEmbedding>();
    });
    for (const QString& blank :
         {QString(), QStringLiteral(" \t\n\r\n"), QStringLiteral("\u00a0\u2028\u3000\u0085\v\f")})
        EXPECT_FALSE(service.embed(blank).has_value());
    EXPECT_EQ(loads, 0);
}

TEST(EmbeddingService, trimsOnlyTheEnds)
{
    QStringList seen;
    EmbeddingService service([&] { return std::make_unique<RecordingEmbedding>(&seen); });
    // The two inner spaces must survive, so both calls pass on the same 10 characters.
    const auto padded = service.embed(QStringLiteral("  \tTwo  words\n"));
    const auto plain = service.embed(QStringLiteral("Two  words"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Two  words"), QStringLiteral("Two  words")}));
    ASSERT_TRUE(padded && plain);
    EXPECT_EQ(*padded, *plain);
    EXPECT_TRUE(std::signbit((*padded)[1])) << "values are passed through unchanged";
}

TEST(EmbeddingService, asksAgainWhileUnavailableThenKeepsTheEmbedding)
{
    QStringList seen;
    int loads = 0;
    bool available = false;
    // The return type is spelled out because nullptr and make_unique give different types, which a
    // lambda can't deduce together.
    EmbeddingService service([&]() -> std::unique_ptr<SentenceEmbedding> {
        ++loads;
        if (!available)
            return nullptr;
        return std::make_unique<RecordingEmbedding>(&seen);
    });
    EXPECT_FALSE(service.embed(QStringLiteral("first")));
    EXPECT_FALSE(service.embed(QStringLiteral("second")));
    // A failed load is not remembered: each of the two texts asked again.
    EXPECT_EQ(loads, 2);
    available = true;
    EXPECT_TRUE(service.embed(QStringLiteral("third")));
    EXPECT_TRUE(service.embed(QStringLiteral("fourth")));
    // The third text loads the embedding and the fourth reuses it, adding one load to the earlier
    // two.
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("third"), QStringLiteral("fourth")}));
}

// The shared service embeds with the encoder of its folder: nothing without one, nothing (and no
// crash) from a folder whose encoder cannot be loaded, and the new one as soon as its folder is set.
TEST(EmbeddingService, sharedUsesTheEncoderOfItsFolder)
{
    EmbeddingService& shared = EmbeddingService::shared();
    EXPECT_EQ(&shared, &EmbeddingService::shared());
    const QString text = QStringLiteral("The harbour at Lyme");

    EmbeddingService::setEncoderDirectory(QString());
    EXPECT_FALSE(shared.embed(text));
    EXPECT_FALSE(shared.isAvailable());
    EXPECT_EQ(shared.identity(), QString());

    QTemporaryDir broken;
    ASSERT_TRUE(broken.isValid());
    // With only these two files copied, the folder looks like an encoder's but lacks the rest of
    // it.
    for (const QString& name : {QStringLiteral("modules.json"), QStringLiteral("config.json")}) {
        ASSERT_TRUE(QFile::copy(QDir(QStringLiteral(DOCUMENTS_TEST_ENCODER)).filePath(name), broken.filePath(name)));
    }
    EmbeddingService::setEncoderDirectory(broken.path());
    EXPECT_FALSE(shared.embed(text));
    EXPECT_FALSE(shared.embedQuery(text));

    EmbeddingService::setEncoderDirectory(QStringLiteral(DOCUMENTS_TEST_ENCODER));
    const auto vector = shared.embed(text);
    const auto query = shared.embedQuery(text);
    ASSERT_TRUE(vector && query);
    const auto encoder = NeuralSentenceEmbedding::load(QStringLiteral(DOCUMENTS_TEST_ENCODER));
    ASSERT_TRUE(encoder);
    EXPECT_EQ(*vector, *encoder->vector(text));
    EXPECT_EQ(shared.identity(), encoder->identity());
    EXPECT_EQ(vector->size(), std::size_t(encoder->dimension()));
    // The shared service outlives this test, so the setting is cleared for whatever runs next in
    // the process.
    EmbeddingService::setEncoderDirectory(QString());
}

}  // namespace
