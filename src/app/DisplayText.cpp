#include "app/DisplayText.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
#include <list>
#include <utility>

namespace {

// One piece of a message while its inline Markdown is read: finished rich text, or a run of
// emphasis markers (* or _) that may still pair with another run.
struct Piece {
    enum class Kind { Html, Markers };
    Kind kind = Kind::Html;
    QString html;
    QChar marker;
    int count = 0;  // markers of the run not yet used by a pair
    int length = 0;  // markers of the run as written
    int position = 0;  // order of the runs in the text
    bool canOpen = false;
    bool canClose = false;

    static Piece ofHtml(QString html)
    {
        Piece piece;
        piece.html = std::move(html);
        return piece;
    }
};
using Pieces = std::list<Piece>;

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r';
}

bool isAsciiPunctuation(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'!' && u <= u'/') || (u >= u':' && u <= u'@') || (u >= u'[' && u <= u'`') || (u >= u'{' && u <= u'~');
}

bool isPunctuation(QChar c)
{
    return isAsciiPunctuation(c) || c.isPunct() || c.isSymbol();
}

// What stands beside a run of markers: the ends of the text and line breaks count as space.
bool isSpaceAt(QStringView text, qsizetype i)
{
    return i < 0 || i >= text.size() || text[i].isSpace();
}

bool isPunctuationAt(QStringView text, qsizetype i)
{
    return i >= 0 && i < text.size() && isPunctuation(text[i]);
}

QString escaped(QStringView text)
{
    return text.toString().toHtmlEscaped();
}

// Only addresses a browser or mail program opens become links.
bool isLinkTarget(QStringView target)
{
    if (target.isEmpty())
        return false;
    for (QChar c : target)
        if (c.isSpace() || c == u'<' || c == u'>')
            return false;
    const QString scheme = QUrl(target.toString()).scheme().toLower();
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

QString link(QStringView target, const QString& html)
{
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(escaped(target), html);
}

qsizetype runLength(QStringView text, qsizetype i)
{
    qsizetype end = i;
    while (end < text.size() && text[end] == text[i])
        ++end;
    return end - i;
}

// The end of the code span that opens with `ticks` backticks at `i`: the index of a closing run
// of exactly as many, or -1.
qsizetype codeSpanEnd(QStringView text, qsizetype i, qsizetype ticks)
{
    for (qsizetype j = i + ticks; j < text.size();) {
        if (text[j] != u'`') {
            ++j;
            continue;
        }
        const qsizetype run = runLength(text, j);
        if (run == ticks)
            return j;
        j += run;
    }
    return -1;
}

// The index of the ']' that closes the '[' at `i`, or -1.
qsizetype closingBracket(QStringView text, qsizetype i)
{
    int depth = 0;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text[j] == u'\\') {
            ++j;
        } else if (text[j] == u'[') {
            ++depth;
        } else if (text[j] == u']' && --depth == 0) {
            return j;
        }
    }
    return -1;
}

// Pairs runs of markers into strong (two markers) and emphasis (one), the nearest opener first,
// as CommonMark does; markers left over stay as text. openerFloor remembers, for each kind of
// closer, the runs below which no opener can be found, so the work stays linear.
void pairMarkers(Pieces& pieces)
{
    std::array<int, 12> openerFloor;  // [marker][closer can open][length % 3]
    openerFloor.fill(-1);
    const auto floorOf = [&](const Piece& closer) -> int& {
        return openerFloor[(closer.marker == u'_' ? 6 : 0) + (closer.canOpen ? 3 : 0) + closer.length % 3];
    };
    for (auto closer = pieces.begin(); closer != pieces.end(); ++closer) {
        if (closer->kind != Piece::Kind::Markers || !closer->canClose)
            continue;
        while (closer->count > 0) {
            auto opener = closer;
            bool found = false;
            while (opener != pieces.begin()) {
                --opener;
                if (opener->kind != Piece::Kind::Markers)
                    continue;
                if (opener->position <= floorOf(*closer))
                    break;
                if (opener->marker != closer->marker || !opener->canOpen || opener->count == 0)
                    continue;
                // A run that can both open and close does not pair with one whose lengths
                // add up to a multiple of three, unless both are such multiples.
                const bool both = opener->canClose || closer->canOpen;
                if (both && (opener->length + closer->length) % 3 == 0 &&
                    (opener->length % 3 != 0 || closer->length % 3 != 0))
                    continue;
                found = true;
                break;
            }
            if (!found) {
                floorOf(*closer) = closer->position - 1;
                break;
            }
            const int use = opener->count >= 2 && closer->count >= 2 ? 2 : 1;
            opener->count -= use;
            closer->count -= use;
            for (auto between = std::next(opener); between != closer; ++between)
                between->canOpen = between->canClose = false;
            pieces.insert(std::next(opener), Piece::ofHtml(use == 2 ? QStringLiteral("<b>") : QStringLiteral("<i>")));
            pieces.insert(closer, Piece::ofHtml(use == 2 ? QStringLiteral("</b>") : QStringLiteral("</i>")));
        }
    }
}

QString inlineHtml(QStringView text)
{
    Pieces pieces;
    QString pending;
    int runs = 0;
    const auto flush = [&] {
        if (!pending.isEmpty())
            pieces.push_back(Piece::ofHtml(pending.toHtmlEscaped()));
        pending.clear();
    };
    const auto add = [&](const QString& html) {
        flush();
        pieces.push_back(Piece::ofHtml(html));
    };

    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c == u'\\' && i + 1 < text.size() && isAsciiPunctuation(text[i + 1])) {
            pending += text[i + 1];
            i += 2;
        } else if (isLineBreak(c)) {
            add(QStringLiteral("<br>"));
            i += c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n' ? 2 : 1;
        } else if (c == u'`') {
            const qsizetype ticks = runLength(text, i);
            const qsizetype end = codeSpanEnd(text, i, ticks);
            if (end < 0) {
                pending += text.mid(i, ticks);
                i += ticks;
                continue;
            }
            QString code = text.mid(i + ticks, end - i - ticks).toString();
            if (code.size() >= 2 && code.front() == u' ' && code.back() == u' ' && !code.trimmed().isEmpty())
                code = code.mid(1, code.size() - 2);
            add(QStringLiteral("<code style=\"font-family: monospace\">%1</code>").arg(code.toHtmlEscaped()));
            i = end + ticks;
        } else if (c == u'*' || c == u'_') {
            const qsizetype length = runLength(text, i);
            const bool spaceBefore = isSpaceAt(text, i - 1), spaceAfter = isSpaceAt(text, i + length);
            const bool punctBefore = isPunctuationAt(text, i - 1), punctAfter = isPunctuationAt(text, i + length);
            const bool left = !spaceAfter && (!punctAfter || spaceBefore || punctBefore);
            const bool right = !spaceBefore && (!punctBefore || spaceAfter || punctAfter);
            Piece run{Piece::Kind::Markers, {}, c, int(length), int(length), runs++};
            run.canOpen = c == u'*' ? left : left && (!right || punctBefore);
            run.canClose = c == u'*' ? right : right && (!left || punctAfter);
            flush();
            pieces.push_back(run);
            i += length;
        } else if (c == u'[') {
            const qsizetype close = closingBracket(text, i);
            const qsizetype open = close + 1;
            const qsizetype end =
                close < 0 || open >= text.size() || text[open] != u'(' ? -1 : text.indexOf(u')', open);
            const QStringView target = end < 0 ? QStringView() : text.mid(open + 1, end - open - 1);
            if (!isLinkTarget(target)) {
                pending += c;
                ++i;
                continue;
            }
            add(link(target, inlineHtml(text.mid(i + 1, close - i - 1))));
            i = end + 1;
        } else if (c == u'<') {
            const qsizetype end = text.indexOf(u'>', i + 1);
            const QStringView target = end < 0 ? QStringView() : text.mid(i + 1, end - i - 1);
            if (!isLinkTarget(target)) {
                pending += c;
                ++i;
                continue;
            }
            add(link(target, escaped(target)));
            i = end + 1;
        } else {
            pending += c;
            ++i;
        }
    }
    flush();

    pairMarkers(pieces);
    QString html;
    for (const Piece& piece : pieces)
        html += piece.kind == Piece::Kind::Html ? piece.html : QString(piece.count, piece.marker);
    return html;
}

// A word as the search compares it: accents removed, letter case folded.
QString folded(QStringView word)
{
    QString out;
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

QString DisplayText::messageHtml(const QString& markdown)
{
    // pre-wrap keeps runs of spaces and tabs as they are typed.
    return QStringLiteral("<div style=\"white-space: pre-wrap\">%1</div>").arg(inlineHtml(markdown));
}

QString DisplayText::singleLine(const QString& text)
{
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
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
        html += match ? QStringLiteral("<b>%1</b>").arg(escaped(run)) : escaped(run);
    });
    return html;
}
