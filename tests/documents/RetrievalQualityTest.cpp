// The built-in English embedding must find the passage that answers a
// question: questions written by hand about 200-word passages of two novels
// (fixtures/retrieval/README.md says where the texts come from).
#include "documents/EnglishSentenceEmbedding.h"
#include "documents/TextChunker.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

namespace {

QString readFixture(const QString& name)
{
    QFile file(QStringLiteral(DOCUMENTS_FIXTURE_DIR "/retrieval/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

struct Fixture {
    const char* text;
    const char* questions;
    int passages;
    double top3;  // least share of questions whose passage ranks in the top 3
    double top10;  // ... in the top 10
};

class RetrievalQuality : public testing::TestWithParam<Fixture> { };

TEST_P(RetrievalQuality, answeringPassageRanksNearTheTop)
{
    const Fixture& fixture = GetParam();
    const QStringList passages = chunkText(readFixture(QLatin1String(fixture.text)), 200, 0);
    ASSERT_EQ(passages.size(), fixture.passages);

    EnglishSentenceEmbedding model;
    std::vector<std::vector<double>> passageVectors;
    for (const QString& passage : passages)
        passageVectors.push_back(model.vector(passage).value());

    int questions = 0, inTop3 = 0, inTop10 = 0;
    double reciprocalRanks = 0;
    for (const QString& line :
         readFixture(QLatin1String(fixture.questions)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        ASSERT_EQ(fields.size(), 2) << line.toStdString();
        const int answer = fields[0].toInt();
        ASSERT_TRUE(answer >= 0 && answer < passages.size()) << line.toStdString();
        const std::vector<double> question = model.vector(fields[1]).value();
        auto score = [&](int passage) {
            return std::inner_product(question.begin(), question.end(), passageVectors[passage].begin(), 0.0);
        };
        const double answerScore = score(answer);
        int rank = 0;
        for (int p = 0; p < int(passages.size()); ++p)
            rank += p != answer && score(p) >= answerScore;
        ++questions;
        inTop3 += rank < 3;
        inTop10 += rank < 10;
        reciprocalRanks += 1.0 / (rank + 1);
        if (rank >= 3)
            std::printf("rank %d for passage %d: %s\n", rank + 1, answer, qPrintable(fields[1]));
    }
    ASSERT_GE(questions, 40);
    std::printf("%s: %d questions: top 3 %.1f%%, top 10 %.1f%%, mean reciprocal rank %.3f\n", fixture.text, questions,
                100.0 * inTop3 / questions, 100.0 * inTop10 / questions, reciprocalRanks / questions);
    EXPECT_GE(inTop3, questions * fixture.top3);
    EXPECT_GE(inTop10, questions * fixture.top10);
}

// Measured: Persuasion 73.3% in the top 3 and 93.3% in the top 10 (mean
// reciprocal rank 0.650); Northanger Abbey 64.0% and 78.7% (0.570). Its
// questions were written before the embedding was first measured on it, but
// its figures were consulted beside Persuasion's when choosing between
// settings. Persuasion's floors are the quality bar the embedding must meet,
// two questions below the measurement; Northanger Abbey's sit three below, to
// catch regressions. Questions that share no word or meaning with their
// passage stay out of reach of a model of words.
INSTANTIATE_TEST_SUITE_P(Novels, RetrievalQuality,
                         testing::Values(Fixture{"persuasion-chapters-1-8.txt", "questions.tsv", 116, 0.7, 0.9},
                                         Fixture{"northanger-abbey-chapters-1-10.txt", "northanger-abbey-questions.tsv",
                                                 112, 0.6, 0.75}));

}  // namespace
