/*
 * Offers the app's document handling on the command line: reading a PDF's text, embedding lines of
 * text, and importing PDFs into a stored conversation. Each subcommand's callback hands its parsed
 * values to a run function, whose status exitWith turns into the program's exit code. The two PDF
 * commands first create a Qt application object and keep it until they return. The two commands
 * that embed share one model option and apply it before their work starts.
 */
#include "StoreSession.h"

#include "documents/DocumentImporter.h"
#include "documents/EmbeddingService.h"
#include "documents/PdfReader.h"
#include "documents/TextChunker.h"

#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The application object these commands need (the reader program's place, the store's folders).
std::unique_ptr<QCoreApplication> coreApplication()
{
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // must outlast this function; hence the statics. The array ends in a null pointer, as main's
    // does.
    static int argc = 1;
    static char name[] = "ondrel-cli";
    static char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    useAppNames();
    return app;
}

int runPdfText(const std::string& file, bool asChunks)
{
    // Not used by name again, but it has to stay alive while the PDF is read.
    const std::unique_ptr<QCoreApplication> app = coreApplication();
    const QString path = QString::fromStdString(file);
    // Judged by the name alone and without regard to case: report.PDF passes, and a PDF without
    // the extension is refused unread.
    if (QFileInfo(path).suffix().toLower() != QLatin1String("pdf")) {
        std::fprintf(stderr, "Only PDF files are supported.\n");
        return 1;
    }
    // Set beforehand so that failureText gets a defined value whenever no text comes back.
    PdfFailure failure = PdfFailure::Damaged;
    const std::optional<PdfText> pdf = readPdf(path, {}, nullptr, &failure);
    if (!pdf) {
        std::fprintf(stderr, "%s\n", qPrintable(DocumentImporter::failureText(failure)));
        return 1;
    }
    if (asChunks) {
        writeOut(
            QJsonDocument(QJsonArray::fromStringList(chunkText(pdf->text, 200, 30))).toJson(QJsonDocument::Compact));
        // Compact JSON ends without a newline. The plain text below is written exactly as read,
        // with nothing added.
        writeOut(QByteArrayLiteral("\n"));
    } else {
        writeOut(pdf->text.toUtf8());
    }
    // Kept off stdout, which carries only the text or the array.
    std::fprintf(stderr, "pages: %lld\n", static_cast<long long>(pdf->pageCount));
    return 0;
}

// Writes exactly one output line per input line, so the nth result belongs to the nth line. A line
// that can't be embedded gives null rather than being skipped, which would shift all the results
// after it.
int runEmbed()
{
    std::string line;
    std::string out;
    // Room for the longest case: comma, sign, 17 digits, point, a five-character exponent such as
    // e-308 and the terminator make 26 bytes.
    char number[32];
    while (std::getline(std::cin, line)) {
        const auto vector = EmbeddingService::shared().embed(QString::fromStdString(line));
        if (!vector) {
            out = "null";
        } else {
            out = "[";
            // The comma goes before each number but the first, so two values come out as
            // [0.5,0.25].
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

// Returns 1 if the store or the conversation can't be found, before any import. After that a
// failing file only sets the status and the remaining files are still tried, so 1 can also mean
// that some were imported.
int runAttach(const std::string& conversationID, const std::vector<std::string>& files, const std::string& storePath)
{
    const std::unique_ptr<QCoreApplication> app = coreApplication();
    StoreContext context;
    QString error;
    // An empty path selects the app's own store.
    if (!(storePath.empty() ? context.openDefault(&error) : context.open(QString::fromStdString(storePath), &error))) {
        std::fprintf(stderr, "Could not open the store: %s\n", qPrintable(error));
        return 1;
    }
    const QUuid id = QUuid::fromString(QString::fromStdString(conversationID));
    // Text that isn't a UUID parses to a null id and ends in the same message as an id the store
    // doesn't know.
    Conversation* conversation = id.isNull() ? nullptr : context.conversation(id);
    if (!conversation) {
        std::fprintf(stderr, "No conversation with the id %s\n", conversationID.c_str());
        return 1;
    }

    // Declared after the application and the store, and so destroyed before them.
    DocumentImporter importer;
    QObject::connect(&importer, &DocumentImporter::progressLabelChanged, [&importer] {
        if (!importer.progressLabel().isEmpty())
            std::printf("%s\n", qPrintable(importer.progressLabel()));
    });
    int status = 0;
    for (const std::string& file : files) {
        // The import's outcome is read from lastError and from this count: only a conversation
        // that has grown has a new last document to report.
        const qsizetype before = conversation->documents().size();
        // Runs an event loop until the import has finished, so the files go in one at a time and
        // in the order given. The loop needs the application object created above.
        QCoro::waitFor(
            importer.importPDF(QUrl::fromLocalFile(QDir::current().absoluteFilePath(QString::fromStdString(file))),
                               conversation, &context));
        if (!importer.lastError().isEmpty()) {
            std::printf("error: %s\n", qPrintable(importer.lastError()));
            status = 1;
        } else if (conversation->documents().size() > before) {
            const MarlixDocument* document = conversation->documents().last();
            std::printf("document %s: %lld chunks\n", qPrintable(document->id().toString(QUuid::WithoutBraces)),
                        static_cast<long long>(document->chunks().size()));
        }
        std::fflush(stdout);
    }
    return status;
}

// Throwing is how a callback hands CLI11 an exit code; with 0 it simply returns.
void exitWith(int status)
{
    if (status != 0)
        throw CLI::RuntimeError(status);
}

}  // namespace

void addDocumentCommands(CLI::App& app)
{
    auto* pdfText =
        app.add_subcommand("pdf-text", "Print the text the importer reads from a PDF (page count on stderr)");
    // The options write through references to these values, so the callback captures the pointers
    // to keep them alive until it runs.
    auto file = std::make_shared<std::string>();
    auto asChunks = std::make_shared<bool>(false);
    pdfText->add_option("FILE", *file, "PDF file")->required();
    pdfText->add_flag("--chunks", *asChunks, "Print the chunk texts as a JSON array instead");
    pdfText->callback([file, asChunks] { exitWith(runPdfText(*file, *asChunks)); });

    auto* embed =
        app.add_subcommand("embed", "Embed each line of standard input; print one JSON array (or null) per line");
    // One string serves the option of both embed and attach; each callback holds its own pointer
    // to it.
    auto embeddingModel = std::make_shared<std::string>();
    addEmbeddingModelOption(embed, *embeddingModel);
    embed->callback([embeddingModel] {
        // Must come before runEmbed, which asks for the shared embedding service at its first
        // line.
        useEmbeddingModel(*embeddingModel);
        exitWith(runEmbed());
    });

    auto* attach = app.add_subcommand("attach", "Import PDF files into a conversation of the store");
    auto conversation = std::make_shared<std::string>();
    auto files = std::make_shared<std::vector<std::string>>();
    auto store = std::make_shared<std::string>();
    attach->add_option("--conversation", *conversation, "Conversation id")->required();
    attach->add_option("--store", *store, "Store file (default: the app's store)");
    attach->add_option("FILE", *files, "PDF files")->required();
    addEmbeddingModelOption(attach, *embeddingModel);
    attach->callback([conversation, files, store, embeddingModel] {
        useEmbeddingModel(*embeddingModel);
        exitWith(runAttach(*conversation, *files, *store));
    });
}
