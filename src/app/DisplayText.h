#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// How stored texts are shown: a message's inline Markdown as rich text for its bubble, and a
// title on one line. Stored texts are never changed; these only decide what is drawn.
class DisplayText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit DisplayText(QObject* parent = nullptr);

    // Qt rich text (the HTML subset of QTextDocument) for a message. Only inline Markdown is
    // read (InlineMarkdown.h): strong, emphasis, inline code, links to http, https and mailto
    // addresses, and backslash escapes of punctuation. Every other character is shown as it is:
    // text that looks like HTML tags, entities or block Markdown (headings, lists, quotes) stays
    // literal, and line breaks and runs of spaces are kept.
    Q_INVOKABLE static QString messageHtml(const QString& markdown);

    // The text with each line break (CR LF, LF, CR, U+0085, U+2028, U+2029) shown as a space,
    // for window titles and list rows.
    Q_INVOKABLE static QString singleLine(const QString& text);

    // Styled text (QML's Text.StyledText) of `text` with each word that starts with one of the
    // words of `typed` in bold, compared without regard to letter case or accents, as the
    // search compares them. Everything else is escaped.
    Q_INVOKABLE static QString highlightedWords(const QString& text, const QString& typed);
};
