/*
 * Prepares text for drawing and returns new strings, leaving its arguments unchanged. Highlighting
 * cuts both the typed text and the shown text into runs with the same splitter and folds their
 * words the same way, so the two compare equal despite case or accents. The functions share no
 * state and can be called in any order.
 */
#include "app/DisplayText.h"

#include <QStringList>

#include <algorithm>

namespace {

QString escaped(QStringView text)
{
    return text.toString().toHtmlEscaped();
}

// A word as the search compares it: accents removed, letter case folded.
QString folded(QStringView word)
{
    QString out;
    // Decomposition splits é into e and a combining mark, so dropping marks leaves the base
    // letter.
    for (const QChar c : word.toString().normalized(QString::NormalizationForm_D))
        if (!c.isMark())
            out += c;
    return out.toCaseFolded();
}

// Calls `run(begin, end, isWord)` for each run of letters and digits and each run between them.
template <class Run>
void forEachRun(QStringView text, Run run)
{
    qsizetype begin = 0;
    // Going one step past the end flushes the last run; "ab, c" gives (0,2), (2,4), (4,5), and
    // empty text gives no call.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool inWord = i < text.size() && (text[i].isLetterOrNumber() || text[i].isMark());
        const bool wasWord = begin < i && (text[begin].isLetterOrNumber() || text[begin].isMark());
        if (i > begin && (i == text.size() || inWord != wasWord)) {
            run(begin, i, wasWord);
            begin = i;
        }
    }
}

}  // namespace

DisplayText::DisplayText(QObject* parent)
    : QObject(parent)
{ }

QString DisplayText::singleLine(const QString& text)
{
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // The LF that follows adds the space, so "a\r\nb" becomes "a b".
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue;  // CR LF is one break
        const bool isBreak = c == u'\n' || c == u'\r' || c == QChar(0x0085) || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator;
        line += isBreak ? QChar(u' ') : c;
    }
    return line;
}

QString DisplayText::highlightedWords(const QString& text, const QString& typed)
{
    QStringList wanted;
    forEachRun(typed, [&](qsizetype begin, qsizetype end, bool isWord) {
        if (isWord)
            wanted << folded(QStringView(typed).mid(begin, end - begin));
    });
    QString html;
    forEachRun(text, [&](qsizetype begin, qsizetype end, bool isWord) {
        const QStringView run = QStringView(text).mid(begin, end - begin);
        const QString word = isWord ? folded(run) : QString();
        const bool match =
            isWord && std::any_of(wanted.begin(), wanted.end(), [&](const QString& w) { return word.startsWith(w); });
        // Escaping comes after splitting, otherwise the "amp" of "&amp;amp;" could match as a
        // word.
        html += match ? QStringLiteral("<b>%1</b>").arg(escaped(run)) : escaped(run);
    });
    return html;
}

QString DisplayText::firstWords(const QString& text, int count)
{
    QString shown;
    int words = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i].isSpace())
            ++i;
        if (i == text.size())
            break;
        const qsizetype begin = i;
        while (i < text.size() && !text[i].isSpace())
            ++i;
        // Tested only once a further word is found: with count 2, "a b " stays "a b" while "a b c"
        // becomes "a b…".
        if (words == count)
            return shown + QChar(0x2026);
        if (words++ > 0)
            shown += u' ';
        shown += QStringView(text).mid(begin, i - begin);
    }
    return shown;
}
