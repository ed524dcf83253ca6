/*
 * Keeps unsent texts in a hash by conversation id, where a missing entry and an empty draft read
 * the same.
 */
#include "app/MessageDrafts.h"

MessageDrafts::MessageDrafts(QObject* parent)
    : QObject(parent)
{ }

QString MessageDrafts::text(const QUuid& conversationID) const
{
    return m_texts.value(conversationID);
}

void MessageDrafts::setText(const QUuid& conversationID, const QString& text)
{
    if (text.isEmpty())
        m_texts.remove(conversationID);
    else
        m_texts.insert(conversationID, text);
}
