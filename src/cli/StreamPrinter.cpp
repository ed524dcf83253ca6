/*
 * Streams a growing reply by writing only what goes beyond the text already out.
 */
#include "StreamPrinter.h"

#include "StoreSession.h"

void StreamPrinter::show(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QChar::ReplacementCharacter)
        --end;
    const QString stable = text.left(end);
    // With "Hi" printed, "Hi you" adds " you"; a text that no longer starts with "Hi" prints
    // nothing and is left to `finish`.
    if (stable.size() > m_printed.size() && stable.startsWith(m_printed)) {
        writeOut(stable.mid(m_printed.size()));
        m_printed = stable;
    }
}

void StreamPrinter::finish(const QString& reply, const QString& end) const
{
    if (reply.startsWith(m_printed))
        writeOut(reply.mid(m_printed.size()));
    else
        writeOut(QLatin1Char('\n') + reply);
    writeOut(end);
}
