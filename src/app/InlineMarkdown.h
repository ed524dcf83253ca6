#pragma once

#include <QString>
#include <QStringView>

// The reader of a message's inline Markdown: strong (** or __), emphasis (* or _), inline code in
// backticks, links [text](url) and <url> to http, https and mailto addresses, and backslash
// escapes of punctuation, turned into Qt rich text (the HTML subset of QTextDocument). Every other
// character is shown as it is: text that looks like HTML stays literal, line breaks become <br>.
//
// Replies come from a model and texts are pasted, so any text must render quickly: the text is
// read in one pass with CommonMark's stacks of brackets and of emphasis markers, in time linear in
// its length and without recursion, and a link never holds another link (the brackets that would
// enclose a finished link stay plain text).
namespace InlineMarkdown {

QString toHtml(QStringView text);

}  // namespace InlineMarkdown
