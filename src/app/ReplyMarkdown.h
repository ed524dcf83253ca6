#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// A reply's Markdown as the bubble shows it: CommonMark blocks (paragraphs, headings, bullet and
// numbered lists, block quotes, thematic breaks, fenced and indented code) and GitHub tables, read
// by md4c with raw HTML turned off. The reply becomes a list of blocks: runs of prose as Qt rich
// text (the HTML subset of QTextDocument), and each code block apart, as its exact text, so the
// bubble can show code unwrapped in a box of its own that scrolls sideways and copies it as written.
//
// The rich text is written here, one escaped text run at a time: the reply's own HTML is never
// read, and every character it holds stays visible (a tag, an entity, an image's or an unsafe
// link's Markdown show as written). Single line breaks are kept. Only http, https and mailto
// addresses become links. The time taken is linear in the text's length whatever it holds.
struct ReplyBlock {
    enum class Kind { Text, Code };
    Kind kind = Kind::Text;
    QString html;  // Text: rich text of one or more paragraphs, headings, list items, tables
    QString code;  // Code: the lines as written, without the fences and the last line break
    QString language;  // Code: what follows the opening fence (its language word, and any other words), or empty
    int indent = 0;  // Code: pixels from the left, for the lists and quotes it stands in

    bool operator==(const ReplyBlock&) const = default;
};

// What the rich text needs from the window's look. Colours are written as "#rrggbb".
struct ReplyStyle {
    int indent = 24;  // pixels per level of list or quote; list markers hang into it (set the text's tab stops to it)
    QString codeBackground = QStringLiteral("#eeeeee");  // behind inline code
    QString quoteText = QStringLiteral("#666666");  // text of block quotes
    QString tableBorder = QStringLiteral("#bbbbbb");
};

namespace ReplyMarkdown {

QList<ReplyBlock> blocks(QStringView markdown, const ReplyStyle& style = {});

}  // namespace ReplyMarkdown
