#include "session/PromptBuilder.h"

#include "store/ChatMessage.h"

namespace {

void appendTurn(QString& prompt, const QString& role, const QString& content)
{
    prompt += QStringLiteral("<|start_header_id|>");
    prompt += role;
    prompt += QStringLiteral("<|end_header_id|>\n\n");
    prompt += content;
    prompt += QStringLiteral("<|eot_id|>");
}

} // namespace

QString PromptBuilder::build(const QString& systemPrompt, const QString& documentContext,
                             const QList<ChatMessage*>& sortedMessages)
{
    QString prompt = QStringLiteral("<|begin_of_text|>");
    appendTurn(prompt, QStringLiteral("system"), systemPrompt);
    if (!documentContext.isEmpty())
        appendTurn(prompt, QStringLiteral("system"), documentContext);
    for (const ChatMessage* message : sortedMessages) {
        if (message->text().isEmpty())
            continue;
        appendTurn(prompt, toRawValue(message->role()), message->text());
    }
    prompt += QStringLiteral("<|start_header_id|>assistant<|end_header_id|>\n\n");
    return prompt;
}
