#pragma once

#include <QList>
#include <QString>

class ChatMessage;
class Conversation;

// Writes the prompt text in the Llama 3 instruct format: the system turn, a
// second system turn with document passages when there are any, one turn per
// message that has text, and an open assistant header for the model to
// continue. Everything is inserted verbatim; nothing is escaped, trimmed or
// dropped, whatever the length.
class PromptBuilder
{
public:
    static const QString systemPrompt;

    // The prompt for a reply to `question` in the conversation as it stands: the system
    // prompt, the passages of its documents chosen for the question (DocumentContext), if
    // it has documents, and its messages.
    static QString build(Conversation* conversation, const QString& question);
    static QString build(const QString& systemPrompt, const QString& documentContext,
                         const QList<ChatMessage*>& sortedMessages);
};
