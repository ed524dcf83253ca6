#include "session/MessageText.h"

#include <QTextBoundaryFinder>

namespace {

// QChar::isSpace covers exactly the separator categories plus the controls
// U+0009..U+000D and U+0085; every such character lies in the BMP.
bool isWhitespaceOrNewline(QChar c)
{
    return c.isSpace();
}

}  // namespace

QString trimmedMessageText(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhitespaceOrNewline(text.at(begin)))
        ++begin;
    while (end > begin && isWhitespaceOrNewline(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString titleFromMessageText(const QString& text, int length)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int clusters = 0;
    while (clusters < length) {
        if (finder.toNextBoundary() < 0)
            return text;
        ++clusters;
    }
    return text.left(finder.position());
}
