/*
 * Gives each test its own folder and, one level up, an open store context with helpers that build
 * conversations, messages and documents in it. SetUp opens the context before the test body runs,
 * and the helpers depend on it. They return the new records as plain pointers for the test to work
 * on.
 */
#pragma once

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A fresh temporary folder with the path of a store file in it (not yet made).
class StoreTest : public ::testing::Test {
protected:
    QString storePath() const { return m_dir.filePath(QStringLiteral("store.sqlite")); }
    QString dirPath() const { return m_dir.path(); }

    QTemporaryDir m_dir;
};

// A model context open on that store file, and records added to it the short way.
class StoreFixture : public StoreTest {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so tests can use the context
        // without checking it.
        ASSERT_TRUE(m_dir.isValid());
        m_context = std::make_unique<StoreContext>();
        QString error;
        ASSERT_TRUE(m_context->open(storePath(), &error)) << error.toStdString();
    }

    StoreContext* context() const { return m_context.get(); }

    Conversation* newConversation()
    {
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        m_context->insert(conversation);
        return conversation;
    }

    // A message at `second` seconds after a fixed moment.
    ChatMessage* addMessage(Conversation* conversation, MessageRole role, const QString& text, int second)
    {
        // The moment is in UTC, so results do not depend on the machine's time zone; `second` 55
        // gives 03:05:00.
        const QDateTime moment = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC).addSecs(second);
        auto* message = new ChatMessage(role, text, moment);
        conversation->appendMessage(message);
        return message;
    }

    struct ChunkSpec {
        qint64 index;
        QString text;
        std::vector<double> vector;
    };

    MarlixDocument* addDocument(Conversation* conversation, const QString& fileName,
                                const std::vector<ChunkSpec>& chunks)
    {
        auto* document = new MarlixDocument(fileName, 1);
        document->setConversation(conversation);
        m_context->insert(document);
        for (const ChunkSpec& spec : chunks) {
            // The index comes from the spec, not from its position in the list, so a test can
            // supply gaps or an unsorted order.
            auto* chunk = new DocumentChunk(spec.text, spec.index, spec.vector);
            document->appendChunk(chunk);
            m_context->insert(chunk);
        }
        return document;
    }

    // As a member of the derived class it is destroyed before m_dir, so the context is gone when
    // the folder is deleted.
    std::unique_ptr<StoreContext> m_context;
};
