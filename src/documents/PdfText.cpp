/*
 * Turns a PDF into one string plus a list of page starts, and converts that list and the failure
 * reasons to and from text fields. Extraction rules out files by cheap checks before Poppler
 * parses anything, then appends page after page and notes the length reached as each start. The
 * starts therefore rise, which pageAt() needs for its binary search and pdfPagesFromField()
 * enforces on a list that comes back as text.
 */
#include "documents/PdfText.h"

#include <QFile>
#include <QFileInfo>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <mutex>

namespace {

void ignorePopplerMessage(const std::string&, void*)
{ }

// Poppler's error function is one setting for the whole process, so it is set once even when
// several threads extract at the same time.
void silencePoppler()
{
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(ignorePopplerMessage, nullptr); });
}

// Both name functions search this one table, so a value and its word cannot drift apart. A failure
// without a row here would be written as "damaged".
constexpr std::pair<PdfFailure, const char*> failureNames[] = {
    {PdfFailure::Unopenable, "unopenable"}, {PdfFailure::EmptyFile, "empty-file"}, {PdfFailure::NotPdf, "not-pdf"},
    {PdfFailure::Damaged, "damaged"},       {PdfFailure::Locked, "locked"},        {PdfFailure::NoPages, "no-pages"},
    {PdfFailure::NoText, "no-text"},
};

// A PDF's header, "%PDF-", may follow other bytes within the first kilobyte.
constexpr qint64 headerWindow = 1024;

}  // namespace

QByteArray pdfPagesField(const QList<PdfText::Page>& pages)
{
    QByteArrayList parts;
    parts.reserve(pages.size());
    for (const PdfText::Page& page : pages)
        parts.append(QByteArray::number(page.number) + ':' + QByteArray::number(page.start));
    return parts.join(',');
}

// With textSize 20 and pageCount 3, "1:0,3:12" gives two pages, while "1:0,1:12" fails because the
// number does not rise. An empty field is valid and gives an empty list, not nothing.
std::optional<QList<PdfText::Page>> pdfPagesFromField(const QByteArray& field, qsizetype textSize, qint64 pageCount)
{
    QList<PdfText::Page> pages;
    if (field.isEmpty())
        return pages;
    for (const QByteArray& part : field.split(',')) {
        const QList<QByteArray> values = part.split(':');
        bool numberOk = false;
        bool startOk = false;
        // value() gives an empty array for an absent part, whose conversion fails, so a part
        // without a colon is rejected below.
        const qint64 number = values.value(0).toLongLong(&numberOk);
        const qint64 start = values.value(1).toLongLong(&startOk);
        const qint64 previousNumber = pages.isEmpty() ? 0 : pages.last().number;
        const qint64 previousStart = pages.isEmpty() ? -1 : pages.last().start;
        if (values.size() != 2 || !numberOk || !startOk || number <= previousNumber || number > pageCount ||
            start <= previousStart || start >= textSize || (pages.isEmpty() && start != 0))
            return std::nullopt;
        pages.append({number, qsizetype(start)});
    }
    return pages;
}

QByteArray pdfFailureName(PdfFailure failure)
{
    for (const auto& [value, name] : failureNames)
        if (value == failure)
            return name;
    return "damaged";
}

PdfFailure pdfFailureFromName(const QByteArray& name)
{
    for (const auto& [value, known] : failureNames)
        if (name == known)
            return value;
    return PdfFailure::Damaged;
}

qint64 PdfText::pageAt(qsizetype offset) const
{
    // Finds the first page that starts after the offset; the one before it holds the offset. With
    // starts 0 and 12, offset 11 is on the first page and 12 on the second. The line feeds after a
    // page count as that page's.
    const auto after = std::upper_bound(pages.begin(), pages.end(), offset,
                                        [](qsizetype at, const Page& page) { return at < page.start; });
    return after == pages.begin() ? 0 : std::prev(after)->number;
}

std::optional<PdfText> extractText(const QString& filePath, const std::function<void()>& pageRead,
                                   PdfFailure* failure)
{
    const auto fail = [failure](PdfFailure why) -> std::optional<PdfText> {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    // Only a regular file (or a link to one): Poppler would wait on a FIFO and read a device
    // such as /dev/zero without end.
    if (!QFileInfo(filePath).isFile())
        return fail(PdfFailure::Unopenable);
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(PdfFailure::Unopenable);
    if (file.size() == 0)
        return fail(PdfFailure::EmptyFile);
    if (!file.read(headerWindow).contains("%PDF-"))
        return fail(PdfFailure::NotPdf);
    // Poppler opens the file again by its path, so this handle has done its work.
    file.close();
    silencePoppler();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_file(QFile::encodeName(filePath).toStdString()));
    if (!document)
        return fail(PdfFailure::Damaged);
    // Poppler hands back a document even when it still needs a password, so the null test above
    // does not catch this case.
    if (document->is_locked())
        return fail(PdfFailure::Locked);
    if (document->pages() <= 0)
        return fail(PdfFailure::NoPages);

    PdfText result;
    result.pageCount = document->pages();
    for (int i = 0; i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        // A page Poppler cannot create is treated like one without text: it is skipped but still
        // counts in pageCount.
        const poppler::byte_array utf8 = page ? page->text().to_utf8() : poppler::byte_array();
        if (pageRead)
            pageRead();
        QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        // Poppler ends a page with line ends and form feeds of its own.
        while (text.endsWith(QLatin1Char('\f')) || text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        if (text.isEmpty())
            continue;
        // The start is taken before the text is appended. If page 1 is "abc" and page 2 is empty,
        // page 3 is recorded as {3, 5}: three characters and two line feeds come before it.
        result.pages.append({i + 1, result.text.size()});
        result.text += text;
        result.text += QStringLiteral("\n\n");
    }
    if (result.text.isEmpty())
        return fail(PdfFailure::NoText);
    return result;
}
