#include "documents/TextChunker.h"

#include <QTextBoundaryFinder>

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct WordSpan {
    qsizetype start;
    qsizetype length;
};

bool startsWithWhiteSpace(const QString& text, qsizetype position)
{
    char32_t scalar = text.at(position).unicode();
    if (QChar::isHighSurrogate(scalar) && position + 1 < text.size() && text.at(position + 1).isLowSurrogate()) {
        scalar = QChar::surrogateToUcs4(text.at(position), text.at(position + 1));
    }
    return u_isUWhiteSpace(UChar32(scalar));
}

std::vector<WordSpan> findWords(const QString& text)
{
    std::vector<WordSpan> words;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype wordStart = -1;
    qsizetype clusterStart = 0;
    while (clusterStart < text.size()) {
        qsizetype clusterEnd = clusters.toNextBoundary();
        if (clusterEnd <= clusterStart)
            clusterEnd = text.size();
        if (startsWithWhiteSpace(text, clusterStart)) {
            if (wordStart >= 0)
                words.push_back({wordStart, clusterStart - wordStart});
            wordStart = -1;
        } else if (wordStart < 0) {
            wordStart = clusterStart;
        }
        clusterStart = clusterEnd;
    }
    if (wordStart >= 0)
        words.push_back({wordStart, text.size() - wordStart});
    return words;
}

QString joinWords(const QString& text, const std::vector<WordSpan>& words, qsizetype begin, qsizetype end)
{
    qsizetype size = end - begin - 1;
    for (qsizetype i = begin; i < end; ++i)
        size += words[i].length;
    QString chunk;
    chunk.reserve(size);
    for (qsizetype i = begin; i < end; ++i) {
        if (i > begin)
            chunk += QLatin1Char(' ');
        chunk += QStringView(text).mid(words[i].start, words[i].length);
    }
    return chunk;
}

}  // namespace

QStringList chunkText(const QString& text, int chunkSize, int overlap)
{
    QStringList texts;
    for (TextChunk& chunk : chunkTextAt(text, chunkSize, overlap))
        texts.append(std::move(chunk.text));
    return texts;
}

QList<TextChunk> chunkTextAt(const QString& text, int chunkSize, int overlap)
{
    const std::vector<WordSpan> words = findWords(text);
    const qsizetype count = qsizetype(words.size());
    QList<TextChunk> chunks;
    if (count == 0)
        return chunks;
    qsizetype start = 0;
    while (true) {
        const qsizetype end = std::min(start + chunkSize, count);
        chunks.append({joinWords(text, words, start, end), words[start].start});
        if (start + chunkSize >= count)
            break;
        start = std::max(end - overlap, start + 1);
        if (start >= count)
            break;
    }
    return chunks;
}
