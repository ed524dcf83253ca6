#pragma once

#include <QString>

// Text rules for a message the user sends.

// Removes leading and trailing white space and line breaks: Unicode
// separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085. Inner text is kept.
QString trimmedMessageText(const QString& text);

// A conversation's title taken from its first user message: the first
// `length` user-perceived characters (grapheme clusters), or the whole text
// if shorter. Nothing is added or removed otherwise.
QString titleFromMessageText(const QString& text, int length = 40);
