/*
 * Turns a conversation into one string of Llama 3 turns. The first build() gathers the passages
 * and the sorted messages, then leaves the writing to the second, which closes each turn through
 * appendTurn except the final assistant header.
 */
#include "session/PromptBuilder.h"

#include "session/DocumentContext.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"

namespace {

void appendTurn(QString& prompt, const QString& role, const QString& content)
{
    prompt += QStringLiteral("<|start_header_id|>");
    prompt += role;
    prompt += QStringLiteral("<|end_header_id|>\n\n");
    prompt += content;
    prompt += QStringLiteral("<|eot_id|>");
}

}  // namespace

const QString PromptBuilder::systemPrompt = QStringLiteral(
    "You are a helpful, concise assistant running privately on the user's computer. Keep answers clear and to the "
    "point.");

QString PromptBuilder::build(Conversation* conversation, const QString& question, QList<DocumentChunk*>* sources)
{
    QString context;
    if (!conversation->documents().isEmpty())
        context = DocumentContext::build(question, conversation, sources);
    // The question is not handed on: here it only chooses the passages, and it must already be
    // among the messages to appear as a turn.
    return build(systemPrompt, context, conversation->sortedMessages());
}

QString PromptBuilder::build(const QString& systemPrompt, const QString& documentContext,
                             const QList<ChatMessage*>& sortedMessages, const QString& question)
{
    QString prompt = QStringLiteral("<|begin_of_text|>");
    appendTurn(prompt, QStringLiteral("system"), systemPrompt);
    if (!documentContext.isEmpty())
        appendTurn(prompt, QStringLiteral("system"), documentContext);
    for (const ChatMessage* message : sortedMessages) {
        // An empty message would otherwise leave a header without content in the prompt.
        if (message->text().isEmpty())
            continue;
        appendTurn(prompt, toRawValue(message->role()), message->text());
    }
    if (!question.isEmpty())
        appendTurn(prompt, toRawValue(MessageRole::User), question);
    prompt += QStringLiteral("<|start_header_id|>assistant<|end_header_id|>\n\n");
    return prompt;
}
