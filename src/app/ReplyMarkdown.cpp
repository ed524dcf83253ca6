#include "app/ReplyMarkdown.h"

#include <md4c.h>

#include <QByteArray>

#include <algorithm>
#include <vector>

namespace {

// Lists and quotes deeper than this are not indented further: their text keeps a readable width.
constexpr int maximumLevels = 8;

// Space above a block, in pixels: between paragraphs, and between the items of a tight list.
constexpr int blockSpacing = 8;
constexpr int itemSpacing = 2;

QString escaped(const MD_CHAR* text, MD_SIZE size)
{
    return QString::fromUtf8(text, qsizetype(size)).toHtmlEscaped();
}

// An attribute (a link's target or title) as written: entities stay as they are typed.
QString attributeText(const MD_ATTRIBUTE& attribute)
{
    QString text;
    if (attribute.size == 0)
        return text;
    for (int i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
        const MD_OFFSET begin = attribute.substr_offsets[i], end = attribute.substr_offsets[i + 1];
        if (attribute.substr_types[i] == MD_TEXT_NULLCHAR)
            text += QChar(QChar::ReplacementCharacter);
        else
            text += QString::fromUtf8(attribute.text + begin, qsizetype(end - begin));
    }
    return text;
}

// Only addresses a browser or mail program opens become links.
bool isSafeLink(const QString& target)
{
    for (const QLatin1String scheme : {QLatin1String("http:"), QLatin1String("https:"), QLatin1String("mailto:")})
        if (target.startsWith(scheme, Qt::CaseInsensitive))
            return true;
    return false;
}

QString bulletOf(int depth)
{
    static const QString bullets[] = {QStringLiteral("\u2022"), QStringLiteral("\u25e6"), QStringLiteral("\u25aa")};
    return bullets[std::min(depth, 2)];
}

class Reader {
public:
    Reader(const QByteArray& utf8, const ReplyStyle& style)
        : m_utf8(utf8)
        , m_style(style)
    { }

    QList<ReplyBlock> read()
    {
        MD_PARSER parser{};
        parser.flags = MD_FLAG_NOHTML | MD_FLAG_TABLES;
        parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
            return static_cast<Reader*>(self)->enterBlock(type, detail);
        };
        parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
            return static_cast<Reader*>(self)->leaveBlock(type, detail);
        };
        parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
            return static_cast<Reader*>(self)->enterSpan(type, detail);
        };
        parser.leave_span = [](MD_SPANTYPE type, void* detail, void* self) {
            return static_cast<Reader*>(self)->leaveSpan(type, detail);
        };
        parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
            return static_cast<Reader*>(self)->text(type, text, size);
        };
        if (md_parse(m_utf8.constData(), MD_SIZE(m_utf8.size()), &parser, this) != 0) {
            // md4c gives up only when memory runs out: show the text as it is rather than nothing.
            m_blocks.clear();
            m_closing.clear();
            m_spans.clear();
            m_segment = QString::fromUtf8(m_utf8).toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
        }
        closeParagraph();
        flushSegment();
        return m_blocks;
    }

private:
    struct Container {
        enum class Kind { Quote, List, Item };
        explicit Container(Kind kind)
            : kind(kind)
        { }
        Kind kind;
        bool ordered = false;
        bool tight = false;
        unsigned first = 0;  // the number of the list's first item (bullets are counted too)
        unsigned next = 0;  // the number of its next item
        char delimiter = '.';
        QString marker;  // an item's, until its first paragraph shows it
    };
    // An unsafe link is shown as it was written; whether it was <target> or [text](target) is
    // known from the character before its first text.
    enum class LinkKind { Safe, Unsafe, UnsafeAutolink, Image };
    struct Span {
        MD_SPANTYPE type;
        LinkKind link = LinkKind::Safe;  // of a link or an image
        QString target;
        QString title;
        bool opened = true;  // an unsafe link's opening bracket is written
    };

    int levels() const { return std::min(m_levels, maximumLevels); }
    int indentPixels() const { return levels() * m_style.indent; }
    Container* item()
    {
        return !m_containers.empty() && m_containers.back().kind == Container::Kind::Item ? &m_containers.back()
                                                                                         : nullptr;
    }
    // Items of a tight list stand close together, and so do the lists nested in them; the first
    // item of a list that is not inside one is spaced as a paragraph.
    int spaceAbove(bool startsItem) const
    {
        if (m_segment.isEmpty())
            return 0;
        if (m_containers.size() < 2 || m_containers.back().kind != Container::Kind::Item)
            return blockSpacing;
        const Container& list = m_containers[m_containers.size() - 2];
        const bool nested = m_containers.size() >= 3 && m_containers[m_containers.size() - 3].kind == Container::Kind::Item;
        return list.tight && (!startsItem || list.next != list.first || nested) ? itemSpacing : blockSpacing;
    }

    // Opens a paragraph (or a heading): its indentation, the space above it, the colour of a
    // quote, and the marker of the list item it starts, hanging into the list's indentation.
    void openParagraph(int headingLevel = 0)
    {
        closeParagraph();
        Container* const owner = item();
        const bool startsItem = owner && !owner->marker.isEmpty();
        const int above = spaceAbove(startsItem);
        const QString tag = headingLevel > 0 ? QStringLiteral("h%1").arg(headingLevel) : QStringLiteral("p");
        QString style = QStringLiteral("margin-top:%1px; margin-bottom:0px; margin-left:%2px;").arg(above).arg(indentPixels());
        if (startsItem)
            style += QStringLiteral(" text-indent:-%1px;").arg(m_style.indent);
        if (m_quotes > 0)
            style += QStringLiteral(" color:%1;").arg(m_style.quoteText);
        if (headingLevel > 0)
            style += headingLevel == 1 ? QStringLiteral(" font-size:x-large; font-weight:600;")
                : headingLevel == 2    ? QStringLiteral(" font-size:large; font-weight:600;")
                                       : QStringLiteral(" font-size:medium; font-weight:600;");
        m_segment += u'<' + tag + QStringLiteral(" style=\"") + style + QStringLiteral("\">");
        m_closing = QStringLiteral("</") + tag + u'>';
        if (startsItem) {
            m_segment += owner->marker.toHtmlEscaped() + u'\t';
            owner->marker.clear();
        }
    }
    void closeParagraph()
    {
        closeSpans();
        if (m_closing.isEmpty())
            return;
        m_segment += m_closing;
        m_closing.clear();
    }
    // A block that is not a paragraph starts an item: the item's marker gets a line of its own.
    void showPendingMarker()
    {
        closeParagraph();
        if (Container* owner = item(); owner && !owner->marker.isEmpty()) {
            openParagraph();
            closeParagraph();
        }
    }

    void flushSegment()
    {
        if (!m_segment.isEmpty()) {
            // pre-wrap keeps runs of spaces and tabs as they are typed
            m_blocks.append({ReplyBlock::Kind::Text,
                             QStringLiteral("<div style=\"white-space: pre-wrap\">") + m_segment + QStringLiteral("</div>"),
                             {}, {}, 0});
        }
        m_segment.clear();
    }

    int enterBlock(MD_BLOCKTYPE type, void* detail)
    {
        switch (type) {
        case MD_BLOCK_DOC:
        case MD_BLOCK_THEAD:
        case MD_BLOCK_TBODY:
            break;
        case MD_BLOCK_QUOTE:
            showPendingMarker();
            m_containers.push_back(Container(Container::Kind::Quote));
            ++m_levels;
            ++m_quotes;
            break;
        case MD_BLOCK_UL:
        case MD_BLOCK_OL: {
            showPendingMarker();
            Container list(Container::Kind::List);
            list.ordered = type == MD_BLOCK_OL;
            if (list.ordered) {
                const auto* ol = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
                list.tight = ol->is_tight;
                list.first = list.next = ol->start;
                list.delimiter = ol->mark_delimiter;
            } else {
                list.tight = static_cast<const MD_BLOCK_UL_DETAIL*>(detail)->is_tight;
            }
            m_containers.push_back(list);
            ++m_levels;
            m_bulletLists += list.ordered ? 0 : 1;
            break;
        }
        case MD_BLOCK_LI: {
            closeParagraph();
            Container& list = m_containers.back();
            Container entry(Container::Kind::Item);
            if (list.ordered) {
                entry.marker = QString::number(list.next) + QLatin1Char(list.delimiter);
            } else {
                entry.marker = bulletOf(m_bulletLists - 1);
            }
            m_containers.push_back(entry);
            break;
        }
        case MD_BLOCK_HR:
            showPendingMarker();
            m_segment += QStringLiteral("<hr>");
            break;
        case MD_BLOCK_H:
            openParagraph(int(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level));
            break;
        case MD_BLOCK_CODE: {
            showPendingMarker();
            flushSegment();
            const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
            m_code.clear();
            m_codeIndent = 0;
            m_language = attributeText(code->info);
            m_inCode = true;
            break;
        }
        case MD_BLOCK_HTML:  // not made: raw HTML is off
        case MD_BLOCK_P:
            openParagraph();
            break;
        case MD_BLOCK_TABLE:
            showPendingMarker();
            m_segment += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" "
                                        "style=\"border-collapse: collapse; border-color:%1; margin-top:%2px; "
                                        "margin-left:%3px;\">")
                             .arg(m_style.tableBorder)
                             .arg(m_segment.isEmpty() ? 0 : blockSpacing)
                             .arg(indentPixels());
            break;
        case MD_BLOCK_TR:
            m_segment += QStringLiteral("<tr>");
            break;
        case MD_BLOCK_TH:
        case MD_BLOCK_TD: {
            static const char* const aligns[] = {"", " align=\"left\"", " align=\"center\"", " align=\"right\""};
            const MD_ALIGN align = static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align;
            m_segment += QLatin1String(type == MD_BLOCK_TH ? "<th" : "<td") +
                QLatin1String(aligns[align >= 0 && align <= 3 ? align : 0]) + u'>';
            m_inCell = true;
            break;
        }
        }
        return 0;
    }

    int leaveBlock(MD_BLOCKTYPE type, void*)
    {
        switch (type) {
        case MD_BLOCK_QUOTE:
            closeParagraph();
            m_containers.pop_back();
            --m_levels;
            --m_quotes;
            break;
        case MD_BLOCK_UL:
        case MD_BLOCK_OL:
            closeParagraph();
            m_bulletLists -= m_containers.back().ordered ? 0 : 1;
            m_containers.pop_back();
            --m_levels;
            break;
        case MD_BLOCK_LI:
            showPendingMarker();  // an empty item still shows its marker
            m_containers.pop_back();
            ++m_containers.back().next;
            break;
        case MD_BLOCK_H:
        case MD_BLOCK_P:
        case MD_BLOCK_HTML:
            closeParagraph();
            break;
        case MD_BLOCK_CODE:
            m_code += QString(m_codeIndent, u' ');  // a last line of spaces only
            m_codeIndent = 0;
            if (m_code.endsWith(u'\n'))
                m_code.chop(1);
            m_blocks.append({ReplyBlock::Kind::Code, {}, m_code, m_language, indentPixels()});
            m_inCode = false;
            break;
        case MD_BLOCK_TABLE:
            m_segment += QStringLiteral("</table>");
            break;
        case MD_BLOCK_TR:
            m_segment += QStringLiteral("</tr>");
            break;
        case MD_BLOCK_TH:
        case MD_BLOCK_TD:
            closeSpans();
            m_segment += QLatin1String(type == MD_BLOCK_TH ? "</th>" : "</td>");
            m_inCell = false;
            break;
        default:
            break;
        }
        return 0;
    }

    // The opening of an unsafe link, written once what follows shows how the link was written.
    void openPendingLink(const MD_CHAR* text)
    {
        if (m_spans.empty() || m_spans.back().opened)
            return;
        Span& link = m_spans.back();
        const bool autolink =
            text && text > m_utf8.constData() && text[-1] == '<' && text + link.target.toUtf8().size() <= m_utf8.constEnd();
        link.link = autolink && QString::fromUtf8(text, link.target.toUtf8().size()) == link.target
            ? LinkKind::UnsafeAutolink
            : LinkKind::Unsafe;
        m_segment += link.link == LinkKind::UnsafeAutolink ? QStringLiteral("&lt;") : QStringLiteral("[");
        link.opened = true;
    }
    // The end of a link or image written as Markdown: "](target "title")".
    QString writtenTarget(const Span& span) const
    {
        QString written = QStringLiteral("](") + span.target;
        if (!span.title.isEmpty())
            written += QStringLiteral(" \"") + span.title + u'"';
        return (written + u')').toHtmlEscaped();
    }

    int enterSpan(MD_SPANTYPE type, void* detail)
    {
        openPendingLink(nullptr);
        if (m_closing.isEmpty() && !m_inCell)
            openParagraph();
        Span span{type, LinkKind::Safe, {}, {}};
        switch (type) {
        case MD_SPAN_EM:
            m_segment += QStringLiteral("<i>");
            break;
        case MD_SPAN_STRONG:
            m_segment += QStringLiteral("<b>");
            break;
        case MD_SPAN_CODE:
            m_segment += QStringLiteral("<code style=\"font-family: monospace; background-color:%1\">")
                             .arg(m_style.codeBackground);
            m_inCodeSpan = true;
            break;
        case MD_SPAN_A: {
            const auto* a = static_cast<const MD_SPAN_A_DETAIL*>(detail);
            span.target = attributeText(a->href);
            span.title = attributeText(a->title);
            // A link inside a link (an autolink in a link's text) stays as it was written.
            if (isSafeLink(span.target) && m_safeLinks == 0) {
                m_segment += QStringLiteral("<a href=\"") + span.target.toHtmlEscaped() + QStringLiteral("\">");
                ++m_safeLinks;
            } else {
                span.link = LinkKind::Unsafe;
                span.opened = false;
            }
            break;
        }
        case MD_SPAN_IMG: {
            // Never loaded: an image shows as its Markdown.
            const auto* image = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
            span.link = LinkKind::Image;
            span.target = attributeText(image->src);
            span.title = attributeText(image->title);
            m_segment += QStringLiteral("![");
            break;
        }
        default:  // strikethrough, underline, wiki links and LaTeX are not turned on
            break;
        }
        m_spans.push_back(span);
        return 0;
    }

    // md4c 0.4.8 leaves some spans unclosed (an emphasis opened before a link that is not made):
    // a span closes the ones opened inside it that are still open, and the end of a paragraph or
    // a cell closes all.
    int leaveSpan(MD_SPANTYPE type, void*)
    {
        openPendingLink(nullptr);
        const auto open = std::find_if(m_spans.rbegin(), m_spans.rend(), [&](const Span& span) { return span.type == type; });
        if (open == m_spans.rend())
            return 0;
        const std::size_t keep = std::size_t(m_spans.rend() - open) - 1;
        while (m_spans.size() > keep)
            closeSpan();
        return 0;
    }
    void closeSpan()
    {
        if (!m_spans.back().opened)
            openPendingLink(nullptr);
        const Span span = m_spans.back();
        m_spans.pop_back();
        switch (span.type) {
        case MD_SPAN_EM:
            m_segment += QStringLiteral("</i>");
            break;
        case MD_SPAN_STRONG:
            m_segment += QStringLiteral("</b>");
            break;
        case MD_SPAN_CODE:
            m_segment += QStringLiteral("</code>");
            m_inCodeSpan = false;
            break;
        case MD_SPAN_A:
        case MD_SPAN_IMG:
            if (span.link == LinkKind::Safe) {
                m_segment += QStringLiteral("</a>");
                --m_safeLinks;
            } else if (span.link == LinkKind::UnsafeAutolink) {
                m_segment += QStringLiteral("&gt;");
            } else {
                m_segment += writtenTarget(span);
            }
            break;
        default:
            break;
        }
    }
    void closeSpans()
    {
        while (!m_spans.empty())
            closeSpan();
    }

    int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size)
    {
        if (m_inCode) {
            codeText(type, text, size);
            return 0;
        }
        openPendingLink(text);
        if (m_closing.isEmpty() && !m_inCell)
            openParagraph();  // the text of an item of a tight list comes without a paragraph
        switch (type) {
        case MD_TEXT_NULLCHAR:
            m_segment += QChar(QChar::ReplacementCharacter);
            break;
        case MD_TEXT_BR:
            m_segment += QStringLiteral("<br>");
            break;
        case MD_TEXT_SOFTBR:
            // A single line break is kept as it was typed, but a code span is one line.
            m_segment += m_inCodeSpan ? QStringLiteral(" ") : QStringLiteral("<br>");
            break;
        default:  // normal text, code, and entities as they are typed (never decoded)
            m_segment += escaped(text, size);
            break;
        }
        return 0;
    }

    bool inText(const MD_CHAR* text) const { return text >= m_utf8.constBegin() && text < m_utf8.constEnd(); }

    // md4c gives a code line's indentation as spaces of its own (a tab counts as the columns it
    // spans), then the line's text from the reply. The indentation is taken back from the reply
    // when its characters there span exactly those columns, so tabs are copied as tabs.
    void codeText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size)
    {
        if (type == MD_TEXT_NULLCHAR) {
            m_code += QChar(QChar::ReplacementCharacter);
            return;
        }
        if (!inText(text) && std::all_of(text, text + size, [](char c) { return c == ' '; })) {
            m_codeIndent += int(size);
            return;
        }
        if (m_codeIndent > 0)
            m_code += inText(text) ? indentBefore(text, m_codeIndent) : QString(m_codeIndent, u' ');
        m_codeIndent = 0;
        m_code += QString::fromUtf8(text, qsizetype(size));
    }
    QString indentBefore(const MD_CHAR* text, int columns) const
    {
        const MD_CHAR* lineStart = text;
        while (lineStart > m_utf8.constBegin() && lineStart[-1] != '\n' && lineStart[-1] != '\r')
            --lineStart;
        std::vector<int> column(std::size_t(text - lineStart) + 1, 0);  // of each character up to `text`
        for (const MD_CHAR* c = lineStart; c < text; ++c) {
            const int at = column[std::size_t(c - lineStart)];
            column[std::size_t(c - lineStart) + 1] = *c == '\t' ? (at / 4 + 1) * 4 : at + 1;
        }
        const int wanted = column.back() - columns;
        for (const MD_CHAR* c = text; c > lineStart && (c[-1] == ' ' || c[-1] == '\t');) {
            --c;
            if (column[std::size_t(c - lineStart)] == wanted)
                return QString::fromUtf8(c, text - c);
        }
        return QString(columns, u' ');
    }

    const QByteArray& m_utf8;
    const ReplyStyle& m_style;
    QList<ReplyBlock> m_blocks;
    QString m_segment;  // rich text of the blocks since the last code block
    QString m_closing;  // the end tag of the open paragraph or heading, if one is open
    std::vector<Container> m_containers;
    std::vector<Span> m_spans;  // the links and images being read, the innermost last
    int m_levels = 0;  // lists and quotes around the current block
    int m_quotes = 0;
    int m_bulletLists = 0;
    int m_safeLinks = 0;  // links open around the current text: 0 or 1  // bullet lists around the current block (their depth chooses the bullet)
    bool m_inCell = false;
    bool m_inCodeSpan = false;
    bool m_inCode = false;
    int m_codeIndent = 0;  // columns of indentation given for the code line that follows
    QString m_code;
    QString m_language;
};

}  // namespace

QList<ReplyBlock> ReplyMarkdown::blocks(QStringView markdown, const ReplyStyle& style)
{
    const QByteArray utf8 = markdown.toUtf8();
    return Reader(utf8, style).read();
}
