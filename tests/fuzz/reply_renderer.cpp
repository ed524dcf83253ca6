// A reply's text through the bubble's reader of inline Markdown (InlineMarkdown::toHtml), with
// what a reader must keep besides not crashing: the rich text is made only of the reader's own
// tags, properly nested, with no link inside a link; every character of the text that is not
// markup (markers, brackets, parentheses, '<', '>', backslashes, spaces) is still shown, in order
// (a link's target counts as shown after its text); and tags appear only where the text has the
// markers that make them.
#include "app/InlineMarkdown.h"

#include <QString>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

bool isMarkup(QChar c)
{
    return c.isSpace() || QStringView(u"*_`[]()<>\\").contains(c);
}

// The characters a person sees of the reader's rich text, with each link's target after its text.
// Aborts on anything the reader never writes.
QString shownText(const QString& html, bool* hasEmphasis, bool* hasCode, bool* hasLink)
{
    QString shown;
    std::vector<QString> open;  // tags, the innermost last
    QString href;
    const auto decode = [](QStringView text) {
        QString out;
        for (qsizetype i = 0; i < text.size();) {
            if (text[i] != u'&') {
                out += text[i++];
                continue;
            }
            static const std::pair<QStringView, QChar> entities[] = {{u"&amp;", u'&'},
                                                                     {u"&lt;", u'<'},
                                                                     {u"&gt;", u'>'},
                                                                     {u"&quot;", u'"'}};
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
    };
    for (qsizetype i = 0; i < html.size();) {
        if (html[i] != u'<') {
            const qsizetype end = html.indexOf(u'<', i);
            const qsizetype stop = end < 0 ? html.size() : end;
            shown += decode(QStringView(html).mid(i, stop - i));
            i = stop;
            continue;
        }
        const qsizetype end = html.indexOf(u'>', i);
        if (end < 0)
            std::abort();
        const QStringView tag = QStringView(html).mid(i, end - i + 1);
        i = end + 1;
        if (tag == u"<br>") {
            shown += u'\n';
        } else if (tag == u"<b>" || tag == u"<i>") {
            *hasEmphasis = true;
            open.push_back(tag.mid(1, 1).toString());
        } else if (tag == u"<code style=\"font-family: monospace\">") {
            *hasCode = true;
            open.push_back(QStringLiteral("code"));
        } else if (tag.startsWith(u"<a href=\"") && tag.endsWith(u"\">")) {
            *hasLink = true;
            for (const QString& outer : open)
                if (outer == u"a")
                    std::abort();  // a link inside a link
            href = decode(tag.mid(9, tag.size() - 11));
            open.push_back(QStringLiteral("a"));
        } else if (tag.startsWith(u"</")) {
            if (open.empty() || tag != QStringLiteral("</%1>").arg(open.back()))
                std::abort();  // not the innermost open tag
            if (open.back() == u"a")
                shown += href;
            open.pop_back();
        } else {
            std::abort();  // a tag the reader never writes: the text's own HTML was read
        }
    }
    if (!open.empty())
        std::abort();
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString html = InlineMarkdown::toHtml(text);
    if (html.size() > 64 * text.size() + 64)
        std::abort();
    bool hasEmphasis = false, hasCode = false, hasLink = false;
    const QString shown = shownText(html, &hasEmphasis, &hasCode, &hasLink);

    qsizetype at = 0;
    for (const QChar c : text) {
        if (isMarkup(c))
            continue;
        at = shown.indexOf(c, at);
        if (at < 0)
            std::abort();  // a character of the text is no longer shown
        ++at;
    }
    if ((hasEmphasis && !text.contains(u'*') && !text.contains(u'_')) || (hasCode && !text.contains(u'`')) ||
        (hasLink && !text.contains(u'[') && !text.contains(u'<')))
        std::abort();
    return 0;
}
