#pragma once

#include <QList>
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
    // Where each page with text begins in `text`, in page order.
    struct Page {
        qint64 number;  // from 1
        qsizetype start;
        friend bool operator==(const Page&, const Page&) = default;
    };
    QList<Page> pages;

    // The number of the page the text at `offset` belongs to; 0 when no page is known.
    qint64 pageAt(qsizetype offset) const;
};

// Why a file gives no text; each has its own message for the user (DocumentImporter::failureText).
enum class PdfFailure {
    Unopenable,  // not a regular file, or it cannot be read
    EmptyFile,  // the file holds no bytes
    NotPdf,  // it does not begin as a PDF does
    Damaged,  // it begins as a PDF but cannot be read as one (or its reading crashed, or went past its limits)
    Locked,  // it is encrypted with a password
    NoPages,  // a PDF without any page
    NoText,  // no page has any text: scanned images, for instance
};

// Reads a PDF file with Poppler. Nothing when the file cannot be opened as a
// PDF (not a regular file, not a PDF, damaged beyond repair, or locked by a password) or when no
// page has any text; `failure`, when given, then says which. A page's text is Poppler's without the line ends and form
// feeds Poppler puts at the end of every page; what is left empty (a page
// without text, e.g. an image-only page) counts as no text and is skipped. The file is only read. Safe to call from any
// thread; Poppler's own diagnostics are silenced. `pageRead`, when given, is called after each
// page. Poppler runs in the caller's process: the app reads PDFs through readPdf() (PdfReader.h),
// which runs this in a process of its own.
std::optional<PdfText> extractText(const QString& filePath, const std::function<void()>& pageRead = {},
                                   PdfFailure* failure = nullptr);

// The pages of a PdfText in the PDF reader's output, "NUMBER:START" joined by commas, and back:
// nothing when the field does not describe pages of a text of `textSize` characters and
// `pageCount` pages (numbers rising within 1..pageCount, starts rising from 0 within the text).
QByteArray pdfPagesField(const QList<PdfText::Page>& pages);
std::optional<QList<PdfText::Page>> pdfPagesFromField(const QByteArray& field, qsizetype textSize, qint64 pageCount);

// The stable word for a failure in the PDF reader's output ("locked", ...), and back; an unknown
// word reads as Damaged.
QByteArray pdfFailureName(PdfFailure failure);
PdfFailure pdfFailureFromName(const QByteArray& name);
