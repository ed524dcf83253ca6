#pragma once

#include <QString>

#include <functional>
#include <optional>

// The plain text of a PDF file as the importer stores it.
struct PdfText {
    // Each page's text followed by two line feeds, in page order; pages
    // without text are left out.
    QString text;
    // All pages, those without text included.
    qint64 pageCount = 0;
};

// Reads a PDF file with Poppler. Nothing when the file cannot be opened as a
// PDF (not a regular file, not a PDF, damaged beyond repair, or locked by a password) or when no
// page has any text. A page's text is Poppler's without the line ends and form
// feeds Poppler puts at the end of every page; what is left empty (a page
// without text, e.g. an image-only page) counts as no text and is skipped. The file is only read. Safe to call from any
// thread; Poppler's own diagnostics are silenced. `pageRead`, when given, is called after each
// page. Poppler runs in the caller's process: the app reads PDFs through readPdf() (PdfReader.h),
// which runs this in a process of its own.
std::optional<PdfText> extractText(const QString& filePath, const std::function<void()>& pageRead = {});
