// The built-in English embedding must find the passage that answers a
// question: questions written by hand about 200-word passages of a novel
// (fixtures/retrieval/README.md says where the text comes from).
#include "documents/EnglishSentenceEmbedding.h"
#include "documents/TextChunker.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

QString readFixture(const char* name)
{
    QFile file(QStringLiteral(DOCUMENTS_FIXTURE_DIR "/retrieval/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

TEST(RetrievalQuality, answeringPassageRanksNearTheTop)
{
    const QStringList passages = chunkText(readFixture("persuasion-chapters-1-8.txt"), 200, 0);
    ASSERT_EQ(passages.size(), 116);

    EnglishSentenceEmbedding model;
    std::vector<std::vector<double>> passageVectors;
    for (const QString& passage : passages)
        passageVectors.push_back(model.vector(passage).value());

    int questions = 0, inTop3 = 0, inTop10 = 0;
    for (const QString& line : readFixture("questions.tsv").split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        ASSERT_EQ(fields.size(), 2) << line.toStdString();
        const int answer = fields[0].toInt();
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
        if (rank >= 3)
            std::printf("rank %d for passage %d: %s\n", rank + 1, answer, qPrintable(fields[1]));
    }
    ASSERT_GE(questions, 40);
    std::printf("%d questions: top 3 %.1f%%, top 10 %.1f%%\n", questions, 100.0 * inTop3 / questions, 100.0 * inTop10 / questions);
    // Measured: 65% in the top 3 and 83% in the top 10. A purely lexical model
    // misses questions that use other words than the passage; these floors
    // guard against regressions.
    EXPECT_GE(inTop3, questions * 0.65);
    EXPECT_GE(inTop10, questions * 0.8);
}

} // namespace
