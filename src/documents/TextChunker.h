#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Cuts a document's text into overlapping passages of whole words.
//
// A word is a maximal run of grapheme clusters whose first scalar lacks the
// Unicode White_Space property, so a CR LF pair, no-break spaces and line or
// paragraph separators all separate words while punctuation stays attached.
// Chunk k holds at most chunkSize words joined by single spaces; the next
// chunk starts `overlap` words before the previous one ended (and always at
// least one word later). The last chunk is never padded or dropped.
// Linear in the size of the text. Pure: no state, no store.
QStringList chunkText(const QString& text, int chunkSize, int overlap);

// The same passages, each with where its first word begins in `text`.
struct TextChunk {
    QString text;
    qsizetype start;
};
QList<TextChunk> chunkTextAt(const QString& text, int chunkSize, int overlap);
