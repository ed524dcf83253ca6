#include "documents/EmbeddingService.h"
#include "documents/PdfText.h"
#include "documents/TextChunker.h"

#include <CLI/CLI.hpp>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

void writeOut(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

int runPdfText(const std::string& file, bool asChunks)
{
    const QString path = QString::fromStdString(file);
    if (QFileInfo(path).suffix().toLower() != QLatin1String("pdf")) {
        std::fprintf(stderr, "Only PDF files are supported.\n");
        return 1;
    }
    const std::optional<PdfText> pdf = extractText(path);
    if (!pdf) {
        std::fprintf(stderr, "Could not read text from this PDF. It may be a scanned image.\n");
        return 1;
    }
    if (asChunks) {
        writeOut(QJsonDocument(QJsonArray::fromStringList(chunkText(pdf->text, 200, 30))).toJson(QJsonDocument::Compact));
        writeOut("\n");
    } else {
        writeOut(pdf->text.toUtf8());
    }
    std::fprintf(stderr, "pages: %lld\n", static_cast<long long>(pdf->pageCount));
    return 0;
}

int runEmbed()
{
    std::string line;
    std::string out;
    char number[32];
    while (std::getline(std::cin, line)) {
        const auto vector = EmbeddingService::shared().embed(QString::fromStdString(line));
        if (!vector) {
            out = "null";
        } else {
            out = "[";
            for (std::size_t i = 0; i < vector->size(); ++i) {
                // %.17g reads back to the same binary64 value.
                std::snprintf(number, sizeof number, i ? ",%.17g" : "%.17g", (*vector)[i]);
                out += number;
            }
            out += "]";
        }
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}

void exitWith(int status)
{
    if (status != 0)
        throw CLI::RuntimeError(status);
}

} // namespace

void addDocumentCommands(CLI::App& app)
{
    auto* pdfText = app.add_subcommand("pdf-text", "Print the text the importer reads from a PDF (page count on stderr)");
    auto file = std::make_shared<std::string>();
    auto asChunks = std::make_shared<bool>(false);
    pdfText->add_option("FILE", *file, "PDF file")->required();
    pdfText->add_flag("--chunks", *asChunks, "Print the chunk texts as a JSON array instead");
    pdfText->callback([file, asChunks] { exitWith(runPdfText(*file, *asChunks)); });

    auto* embed = app.add_subcommand("embed", "Embed each line of standard input; print one JSON array (or null) per line");
    embed->callback([] { exitWith(runEmbed()); });
}
