#include "documents/PdfText.h"

#include <QFile>
#include <QFileInfo>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

namespace {

void ignorePopplerMessage(const std::string&, void*)
{ }

void silencePoppler()
{
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(ignorePopplerMessage, nullptr); });
}

}  // namespace

std::optional<PdfText> extractText(const QString& filePath, const std::function<void()>& pageRead)
{
    // Only a regular file (or a link to one): Poppler would wait on a FIFO and read a device
    // such as /dev/zero without end.
    if (!QFileInfo(filePath).isFile())
        return std::nullopt;
    silencePoppler();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_file(QFile::encodeName(filePath).toStdString()));
    if (!document || document->is_locked())
        return std::nullopt;

    PdfText result;
    result.pageCount = document->pages();
    for (int i = 0; i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        const poppler::byte_array utf8 = page ? page->text().to_utf8() : poppler::byte_array();
        if (pageRead)
            pageRead();
        QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        // Poppler ends a page with line ends and form feeds of its own.
        while (text.endsWith(QLatin1Char('\f')) || text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        if (text.isEmpty())
            continue;
        result.text += text;
        result.text += QStringLiteral("\n\n");
    }
    if (result.text.isEmpty())
        return std::nullopt;
    return result;
}
