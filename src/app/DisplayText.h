#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// How stored texts are shown: a title on one line, search words highlighted in it, and the first
// words of a passage (a reply's Markdown is read by ReplyMarkdown). Stored texts are never changed; these only decide what is drawn.
class DisplayText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit DisplayText(QObject* parent = nullptr);

    // The text with each line break (CR LF, LF, CR, U+0085, U+2028, U+2029) shown as a space,
    // for window titles and list rows.
    Q_INVOKABLE static QString singleLine(const QString& text);

    // Styled text (QML's Text.StyledText) of `text` with each word that starts with one of the
    // words of `typed` in bold, compared without regard to letter case or accents, as the
    // search compares them. Everything else is escaped.
    Q_INVOKABLE static QString highlightedWords(const QString& text, const QString& typed);

    // The first `count` words of `text` joined by single spaces, with "…" after them when more
    // words follow; words are the runs between white space (of any kind, line breaks included).
    Q_INVOKABLE static QString firstWords(const QString& text, int count);
};
