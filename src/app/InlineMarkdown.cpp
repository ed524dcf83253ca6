#include "app/InlineMarkdown.h"

#include <QHash>

#include <array>
#include <list>
#include <utility>
#include <vector>

namespace {

// One piece of a message while it is read: finished rich text, or a run of emphasis markers (* or
// _) that may still pair with another run.
struct Piece {
    enum class Kind { Html, Markers };
    Kind kind = Kind::Html;
    QString html;
    QChar marker;
    int count = 0;  // markers of the run not yet used by a pair
    int length = 0;  // markers of the run as written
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
using Runs = std::vector<Pieces::iterator>;  // runs of markers among some pieces, in text order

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

// What a link target cannot hold.
bool endsTarget(QChar c)
{
    return c.isSpace() || c == u'<' || c == u'>';
}

// Only addresses a browser or mail program opens become links. The scheme is what comes before
// the first ':', so looking at the start is enough (and takes no time whatever follows).
bool hasLinkScheme(QStringView target)
{
    for (const QLatin1String scheme : {QLatin1String("http:"), QLatin1String("https:"), QLatin1String("mailto:")})
        if (target.startsWith(scheme, Qt::CaseInsensitive))
            return true;
    return false;
}

QString link(QStringView target, const QString& html)
{
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toString().toHtmlEscaped(), html);
}

qsizetype runLength(QStringView text, qsizetype i)
{
    qsizetype end = i;
    while (end < text.size() && text[end] == text[i])
        ++end;
    return end - i;
}

// The first index at or after a position whose character passes a test (the text's size when
// there is none). Asked at positions that never go back, its scans together cross the text once,
// so that no bracket or '<' reads ahead on its own: a text of n of them unclosed would take n².
template <class Test>
class NextOf {
public:
    NextOf(QStringView text, Test test)
        : m_text(text)
        , m_test(test)
    { }

    qsizetype at(qsizetype from)
    {
        if (from < m_from || from > m_found) {
            m_found = from;
            while (m_found < m_text.size() && !m_test(m_text[m_found]))
                ++m_found;
        }
        m_from = from;
        return m_found;
    }

private:
    QStringView m_text;
    Test m_test;
    qsizetype m_from = 0;
    qsizetype m_found = -1;  // no character passes the test in [m_from, m_found)
};

template <class Test>
NextOf<Test> nextOf(QStringView text, Test test)
{
    return NextOf<Test>(text, test);
}

// The runs of backticks of a text, by length: where a code span that opens with a run of n
// backticks ends is the next run of exactly n, found without reading the text again.
class BacktickRuns {
public:
    explicit BacktickRuns(QStringView text)
    {
        for (qsizetype i = 0; i < text.size();) {
            if (text[i] != u'`') {
                ++i;
                continue;
            }
            const qsizetype length = runLength(text, i);
            m_runs[length].starts.push_back(i);
            i += length;
        }
    }

    // The start of the first run of exactly `length` backticks at or after `from`, or -1. For one
    // length, `from` must not go back from one call to the next.
    qsizetype next(qsizetype length, qsizetype from)
    {
        const auto found = m_runs.find(length);
        if (found == m_runs.end())
            return -1;
        Starts& runs = found.value();
        while (runs.next < runs.starts.size() && runs.starts[runs.next] < from)
            ++runs.next;
        return runs.next < runs.starts.size() ? runs.starts[runs.next] : -1;
    }

private:
    struct Starts {
        std::vector<qsizetype> starts;
        std::size_t next = 0;  // the runs before it start before every position still asked about
    };
    QHash<qsizetype, Starts> m_runs;
};

QString render(const Pieces& pieces)
{
    QString html;
    for (const Piece& piece : pieces)
        html += piece.kind == Piece::Kind::Html ? piece.html : QString(piece.count, piece.marker);
    return html;
}

// Pairs runs of markers into strong (two markers) and emphasis (one), each closing run with the
// nearest run before it that can open, as CommonMark's "process emphasis" does; the runs between
// a pair are left as text, and markers left over stay as text. A closing run that finds no
// opener marks how far back it looked for its kind (marker, whether it can open, length modulo
// 3: what an opener's fit depends on), and no later closer of that kind looks there again, so
// every run is passed over a bounded number of times.
void pairMarkers(Pieces& pieces, const Runs& runs)
{
    const int count = int(runs.size());
    std::vector<int> previous(count), next(count);  // the runs still in play, as a linked list
    for (int r = 0; r < count; ++r) {
        previous[r] = r - 1;
        next[r] = r + 1 < count ? r + 1 : -1;
    }
    const auto drop = [&](int r) {
        if (previous[r] >= 0)
            next[previous[r]] = next[r];
        if (next[r] >= 0)
            previous[next[r]] = previous[r];
    };
    std::array<int, 12> lookedBack;  // [marker][closer can open][length % 3]: openers at or before it failed
    lookedBack.fill(-1);

    for (int c = count > 0 ? 0 : -1; c >= 0;) {
        Piece& closer = *runs[c];
        if (!closer.canClose) {
            c = next[c];
            continue;
        }
        int& floor = lookedBack[(closer.marker == u'_' ? 6 : 0) + (closer.canOpen ? 3 : 0) + closer.length % 3];
        int o = previous[c];
        for (; o > floor; o = previous[o]) {
            const Piece& opener = *runs[o];
            if (opener.marker != closer.marker || !opener.canOpen)
                continue;
            // A run that can both open and close does not pair with one whose lengths add up to a
            // multiple of three, unless both are such multiples.
            const bool both = opener.canClose || closer.canOpen;
            if (both && (opener.length + closer.length) % 3 == 0 && (opener.length % 3 != 0 || closer.length % 3 != 0))
                continue;
            break;
        }
        if (o <= floor) {
            floor = previous[c];
            const int after = next[c];
            if (!closer.canOpen)
                drop(c);
            c = after;
            continue;
        }
        Piece& opener = *runs[o];
        const int use = opener.count >= 2 && closer.count >= 2 ? 2 : 1;
        opener.count -= use;
        closer.count -= use;
        pieces.insert(std::next(runs[o]), Piece::ofHtml(use == 2 ? QStringLiteral("<b>") : QStringLiteral("<i>")));
        pieces.insert(runs[c], Piece::ofHtml(use == 2 ? QStringLiteral("</b>") : QStringLiteral("</i>")));
        next[o] = c;  // the runs between are text now
        previous[c] = o;
        if (opener.count == 0)
            drop(o);
        if (closer.count == 0) {
            const int after = next[c];
            drop(c);
            c = after;
        }
    }
}

class Reader {
public:
    explicit Reader(QStringView text)
        : m_text(text)
        , m_backticks(text)
    { }

    QString read();

private:
    struct Bracket {
        Pieces::iterator piece;  // its "[" as text, until a link is made of it
        std::size_t firstRun;  // the runs of markers read after it start here in m_runs
        int autolinksBefore;
    };

    void flush();
    void add(const QString& html);
    qsizetype readCode(qsizetype i);
    qsizetype readMarkers(qsizetype i);
    qsizetype readClosingBracket(qsizetype i);
    qsizetype readAutolink(qsizetype i);

    QStringView m_text;
    Pieces m_pieces;
    QString m_pending;  // plain text not yet escaped into a piece
    Runs m_runs;
    std::vector<Bracket> m_brackets;  // opened and not yet closed, the innermost last
    std::size_t m_linkableFrom = 0;  // the brackets below this one enclose a link: they stay text
    int m_autolinks = 0;
    BacktickRuns m_backticks;
    NextOf<bool (*)(QChar)> m_targetEnd = nextOf(m_text, &endsTarget);
    NextOf<bool (*)(QChar)> m_autolinkTargetEnd = nextOf(m_text, &endsTarget);
    NextOf<bool (*)(QChar)> m_closingParenthesis = nextOf(
        m_text, +[](QChar c) { return c == u')'; });
    NextOf<bool (*)(QChar)> m_greaterThan = nextOf(
        m_text, +[](QChar c) { return c == u'>'; });
};

void Reader::flush()
{
    if (!m_pending.isEmpty())
        m_pieces.push_back(Piece::ofHtml(m_pending.toHtmlEscaped()));
    m_pending.clear();
}

void Reader::add(const QString& html)
{
    flush();
    m_pieces.push_back(Piece::ofHtml(html));
}

QString Reader::read()
{
    for (qsizetype i = 0; i < m_text.size();) {
        const QChar c = m_text[i];
        if (c == u'\\' && i + 1 < m_text.size() && isAsciiPunctuation(m_text[i + 1])) {
            m_pending += m_text[i + 1];
            i += 2;
        } else if (isLineBreak(c)) {
            add(QStringLiteral("<br>"));
            i += c == u'\r' && i + 1 < m_text.size() && m_text[i + 1] == u'\n' ? 2 : 1;
        } else if (c == u'`') {
            i = readCode(i);
        } else if (c == u'*' || c == u'_') {
            i = readMarkers(i);
        } else if (c == u'[') {
            add(QStringLiteral("["));
            m_brackets.push_back({std::prev(m_pieces.end()), m_runs.size(), m_autolinks});
            ++i;
        } else if (c == u']') {
            i = readClosingBracket(i);
        } else if (c == u'<') {
            i = readAutolink(i);
        } else {
            m_pending += c;
            ++i;
        }
    }
    flush();
    pairMarkers(m_pieces, m_runs);
    return render(m_pieces);
}

qsizetype Reader::readCode(qsizetype i)
{
    const qsizetype ticks = runLength(m_text, i);
    const qsizetype end = m_backticks.next(ticks, i + ticks);
    if (end < 0) {
        m_pending += m_text.mid(i, ticks);
        return i + ticks;
    }
    QString code = m_text.mid(i + ticks, end - i - ticks).toString();
    if (code.size() >= 2 && code.front() == u' ' && code.back() == u' ' && !code.trimmed().isEmpty())
        code = code.mid(1, code.size() - 2);
    add(QStringLiteral("<code style=\"font-family: monospace\">%1</code>").arg(code.toHtmlEscaped()));
    return end + ticks;
}

qsizetype Reader::readMarkers(qsizetype i)
{
    const QChar c = m_text[i];
    const qsizetype length = runLength(m_text, i);
    const bool spaceBefore = isSpaceAt(m_text, i - 1), spaceAfter = isSpaceAt(m_text, i + length);
    const bool punctBefore = isPunctuationAt(m_text, i - 1), punctAfter = isPunctuationAt(m_text, i + length);
    const bool left = !spaceAfter && (!punctAfter || spaceBefore || punctBefore);
    const bool right = !spaceBefore && (!punctBefore || spaceAfter || punctAfter);
    Piece run{Piece::Kind::Markers, {}, c, int(length), int(length)};
    run.canOpen = c == u'*' ? left : left && (!right || punctBefore);
    run.canClose = c == u'*' ? right : right && (!left || punctAfter);
    flush();
    m_pieces.push_back(run);
    m_runs.push_back(std::prev(m_pieces.end()));
    return i + length;
}

// A ']' closes the innermost open bracket: a link when "(target)" follows and the bracket may
// hold one, else both stay text.
qsizetype Reader::readClosingBracket(qsizetype i)
{
    if (m_brackets.empty()) {
        m_pending += u']';
        return i + 1;
    }
    const Bracket bracket = m_brackets.back();
    m_brackets.pop_back();
    const bool linkable = m_brackets.size() >= m_linkableFrom && m_autolinks == bracket.autolinksBefore;
    m_linkableFrom = std::min(m_linkableFrom, m_brackets.size());

    const qsizetype open = i + 1;
    const qsizetype end =
        linkable && open < m_text.size() && m_text[open] == u'(' ? m_closingParenthesis.at(open + 1) : m_text.size();
    const QStringView target = end < m_text.size() ? m_text.mid(open + 1, end - open - 1) : QStringView();
    if (target.isEmpty() || m_targetEnd.at(open + 1) < end || !hasLinkScheme(target)) {
        m_pending += u']';
        return i + 1;
    }
    flush();
    Pieces text;
    text.splice(text.end(), m_pieces, std::next(bracket.piece), m_pieces.end());
    m_pieces.erase(bracket.piece);
    const Runs runs(m_runs.begin() + std::ptrdiff_t(bracket.firstRun), m_runs.end());
    m_runs.resize(bracket.firstRun);
    pairMarkers(text, runs);
    m_pieces.push_back(Piece::ofHtml(link(target, render(text))));
    m_linkableFrom = m_brackets.size();  // a link holds no other link
    return end + 1;
}

qsizetype Reader::readAutolink(qsizetype i)
{
    const qsizetype end = m_greaterThan.at(i + 1);
    const QStringView target = end < m_text.size() ? m_text.mid(i + 1, end - i - 1) : QStringView();
    if (target.isEmpty() || m_autolinkTargetEnd.at(i + 1) < end || !hasLinkScheme(target)) {
        m_pending += u'<';
        return i + 1;
    }
    add(link(target, target.toString().toHtmlEscaped()));
    ++m_autolinks;
    return end + 1;
}

}  // namespace

QString InlineMarkdown::toHtml(QStringView text)
{
    return Reader(text).read();
}
