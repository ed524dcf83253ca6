#pragma once

#include "documents/PdfText.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <optional>

// What reading one PDF may cost before the reader gives up on the file.
struct PdfReaderLimits {
    // Address space of the reading process. A few damaged files make Poppler allocate without
    // end (one 38 KB file reaches 24 GB); ordinary books stay well under a gigabyte.
    qint64 memoryBytes = qint64(3) << 30;
    // Longest time spent on one page, or on opening the file before the first page.
    std::chrono::milliseconds pageTime{60'000};
    // Most output taken from the reader for one file: its UTF-8 text (a long book holds a few
    // megabytes) and a short line per page.
    qint64 outputBytes = qint64(256) << 20;
};

// Reads a PDF's text as extractText() does, but in a process of its own (ondrel-pdf-reader) held
// to `limits`: a file that goes past them, crashes Poppler or cannot be read gives nothing, like
// an unreadable file, and costs the app neither memory nor a crash. Blocks until the reader has
// ended; call it from a worker thread. Setting `*cancelled` ends the reader and gives nothing
// within a tenth of a second. Nothing also when the reader program is missing (a warning says so).
// Given nothing, `failure` (when given) says why: the reader's own reason, or Damaged for a file
// that went past the limits or crashed the reader (and Unopenable without a reader program).
std::optional<PdfText> readPdf(const QString& filePath, const PdfReaderLimits& limits = {},
                               const std::atomic_bool* cancelled = nullptr, PdfFailure* failure = nullptr);

// Where the reader program is: in the installed layout beside the running program
// (bin/../libexec/ondrel/), or, for a program run from the build tree, where the build made it.
// Empty when neither exists.
QString pdfReaderProgram();
