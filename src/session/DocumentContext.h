#pragma once

#include <QList>
#include <QString>

#include <span>

class Conversation;
class DocumentChunk;

// The passages of a conversation's attached documents that go into the
// prompt for a question, and the text of that second system turn.
//
// Each document contributes its two lowest-index chunks, so the model sees how
// it begins, plus up to eight others that are most similar to the question
// (cosine similarity of embedding vectors), all in document order. Runs on the
// GUI thread; reads the records and writes nothing.
class DocumentContext {
public:
    static constexpr int openingChunkCount = 2;
    static constexpr int rankedChunkCount = 8;
    static const QString instruction;

    // The instruction paragraph followed by one block per document that has
    // chunks, blocks separated by a horizontal rule. Empty without documents.
    // With `chunks`, also gives the chunks whose texts the blocks hold, in the
    // order they stand in the text (a reply keeps them as its sources).
    static QString build(const QString& question, Conversation* conversation, QList<DocumentChunk*>* chunks = nullptr);

    // At most `limit` of the candidates, most similar to the question first;
    // equal scores keep the candidates' order. Every candidate is eligible,
    // whatever its score. Empty when the question cannot be embedded.
    static QList<DocumentChunk*> rankChunks(const QString& question, const QList<DocumentChunk*>& candidates,
                                            int limit);

    // Cosine similarity; 0 when the lengths differ, a vector is empty or a
    // norm is zero.
    static double cosineScore(std::span<const double> question, std::span<const double> chunk);
};
