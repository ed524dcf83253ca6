// ondrel-pdf-reader FILE: reads the text of one PDF for the app, in a process of its own, so that
// a file that sends Poppler into unbounded memory or time costs this process and not the app.
// The app starts it with limits on both (PdfReader.cpp) and reads its standard output:
//   "page\n" as each page has been read (the app's sign that reading moves on), then either
//   "text PAGES BYTES STARTS\n" followed by BYTES of UTF-8 (the text as extractText() gives it;
//   STARTS says where each page with text begins in it, pdfPagesField()), or
//   "none REASON\n" when the file is not a readable PDF or no page has any text, REASON saying
//   why (pdfFailureName: "locked", "not-pdf", ...).
#include "documents/PdfText.h"

#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: ondrel-pdf-reader FILE\n", stderr);
        return 2;
    }
    PdfFailure failure = PdfFailure::Damaged;
    const std::optional<PdfText> pdf = extractText(
        QFile::decodeName(argv[1]),
        [] {
            std::fputs("page\n", stdout);
            std::fflush(stdout);
        },
        &failure);
    if (!pdf) {
        std::printf("none %s\n", pdfFailureName(failure).constData());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const QByteArray utf8 = pdf->text.toUtf8();
    std::printf("text %lld %lld %s\n", static_cast<long long>(pdf->pageCount), static_cast<long long>(utf8.size()),
                pdfPagesField(pdf->pages).constData());
    std::fwrite(utf8.constData(), 1, std::size_t(utf8.size()), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
