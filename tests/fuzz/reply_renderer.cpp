// A reply's text through the bubble's Markdown reader (ReplyMarkdown::blocks), with what the
// reader must keep besides not crashing: the rich text is made only of the reader's own tags,
// properly nested, with no link inside a link, no image, and links only to http, https and
// mailto addresses; tags appear only where the text has the characters that make them; and,
// for a text without "]" or "|" (so without links, images, reference definitions, whose targets
// and titles are markup, or tables, whose cells past the header's are dropped), every letter of
// the text is still shown, in order (a code block's fence words before its code).
#include "app/ReplyMarkdown.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

struct Seen {
    QString shown;
    bool emphasis = false, code = false, link = false, table = false, heading = false, rule = false;
};

QString decoded(QStringView text)
{
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != u'&') {
            out += text[i++];
            continue;
        }
        static const std::pair<QStringView, QChar> entities[] = {
            {u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}};
        bool known = false;
        for (const auto& [entity, c] : entities) {
            if (text.mid(i).startsWith(entity)) {
                out += c;
                i += entity.size();
                known = true;
                break;
            }
        }
        if (!known)
            std::abort();  // a bare '&' the reader did not escape
    }
    return out;
}

bool isSafe(QStringView href)
{
    return href.startsWith(u"http:", Qt::CaseInsensitive) || href.startsWith(u"https:", Qt::CaseInsensitive) ||
        href.startsWith(u"mailto:", Qt::CaseInsensitive);
}

// Reads the reader's rich text; aborts on anything it never writes.
void read(const QString& html, Seen& seen)
{
    std::vector<QString> open;  // element names, the innermost last
    QString href;
    for (qsizetype i = 0; i < html.size();) {
        if (html[i] != u'<') {
            const qsizetype end = html.indexOf(u'<', i);
            const qsizetype stop = end < 0 ? html.size() : end;
            seen.shown += decoded(QStringView(html).mid(i, stop - i));
            i = stop;
            continue;
        }
        const qsizetype end = html.indexOf(u'>', i);
        if (end < 0)
            std::abort();
        const QStringView tag = QStringView(html).mid(i, end - i + 1);
        i = end + 1;
        if (tag.startsWith(u"</")) {
            if (open.empty() || tag != QStringLiteral("</%1>").arg(open.back()))
                std::abort();  // not the innermost open element
            if (open.back() == u"a")
                seen.shown += href;
            open.pop_back();
            continue;
        }
        const QStringView name = tag.mid(1, tag.indexOf(u' ') > 0 ? tag.indexOf(u' ') - 1 : tag.size() - 2);
        if (name == u"br" || name == u"hr") {
            seen.shown += u'\n';
            seen.rule = seen.rule || name == u"hr";
            continue;
        }
        static const QStringView known[] = {u"div", u"p", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"b",
                                            u"i", u"code", u"a", u"table", u"tr", u"th", u"td"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            std::abort();  // an element the reader never writes: the text's own HTML was read
        if (name == u"a") {
            for (const QString& outer : open)
                if (outer == u"a")
                    std::abort();  // a link inside a link
            if (!tag.startsWith(u"<a href=\"") || !tag.endsWith(u"\">"))
                std::abort();
            href = decoded(tag.mid(9, tag.size() - 11));
            if (!isSafe(href))
                std::abort();
            seen.link = true;
        }
        seen.emphasis = seen.emphasis || name == u"b" || name == u"i";
        seen.code = seen.code || name == u"code";
        seen.table = seen.table || name == u"table";
        seen.heading = seen.heading || (name.size() == 2 && name[0] == u'h');
        open.push_back(name.toString());
    }
    if (!open.empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    Seen seen;
    qsizetype written = 0;
    for (const ReplyBlock& block : ReplyMarkdown::blocks(text)) {
        if (block.kind == ReplyBlock::Kind::Code) {
            if (!block.html.isEmpty())
                std::abort();
            seen.shown += block.language + u'\n' + block.code + u'\n';
            written += block.code.size() + block.language.size();
        } else {
            if (!block.code.isEmpty() || block.html.contains(u"<img", Qt::CaseInsensitive))
                std::abort();
            read(block.html, seen);
            written += block.html.size();
        }
    }
    if (written > 512 * text.size() + 512)
        std::abort();

    if (!text.contains(u']') && !text.contains(u'|')) {
        qsizetype at = 0;
        for (const QChar c : text) {
            if (!c.isLetter())
                continue;
            at = seen.shown.indexOf(c, at);
            if (at < 0)
                std::abort();  // a letter of the text is no longer shown
            ++at;
        }
    }
    const auto has = [&](QStringView characters) {
        for (const QChar c : characters)
            if (text.contains(c))
                return true;
        return false;
    };
    if ((seen.emphasis && !has(u"*_")) || (seen.code && !text.contains(u'`')) || (seen.link && !has(u"[<")) ||
        (seen.table && !text.contains(u'|')) || (seen.heading && !has(u"#=-")) || (seen.rule && !has(u"-*_")))
        std::abort();
    return 0;
}
