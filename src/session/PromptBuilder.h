#pragma once

#include <QList>
#include <QString>

class ChatMessage;
class Conversation;
class DocumentChunk;

// Writes the prompt text in the Llama 3 instruct format: the system turn, a
// second system turn with document passages when there are any, one turn per
// message that has text, and an open assistant header for the model to
// continue. Everything is inserted verbatim; nothing is escaped, trimmed or
// dropped, whatever the length.
class PromptBuilder {
public:
    static const QString systemPrompt;

    // The prompt for a reply to `question` in the conversation as it stands: the system
    // prompt, the passages of its documents chosen for the question (DocumentContext), if
    // it has documents, and its messages. With `sources`, also gives the document chunks put
    // into the prompt, in prompt order.
    static QString build(Conversation* conversation, const QString& question, QList<DocumentChunk*>* sources = nullptr);
    // With `question` (not empty), a user turn holding it follows the messages: the prompt
    // that sending it would build, before it is stored.
    static QString build(const QString& systemPrompt, const QString& documentContext,
                         const QList<ChatMessage*>& sortedMessages, const QString& question = QString());
};
