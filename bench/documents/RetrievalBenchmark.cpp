// The retrieval benchmark: how often the passage that answers a question is ranked first, or
// among the first three, of its document's chunks, and the mean reciprocal rank, for full-text
// ranking (BM25 over the store's chunk index), the word embedding, each sentence encoder given
// and its fusion with BM25 as the app chooses passages, side by side.
//
//   retrieval_bench [--encoder DIR[;QUERY PROMPT;DOCUMENT PROMPT]]... [--threads N]
//                   [--split tune|held-out|all] [--sweep] [--list-misses] [--data DIR]
//
// The documents and questions are in bench/documents/retrieval (documents.tsv, questions.tsv):
// real documents of five kinds read as the importer reads them (PDFs through the PDF reader,
// cut into 200-word chunks overlapping by 30), and questions written as a reader would ask them,
// each with a phrase of the passage that answers it (a chunk holding the phrase answers). The
// questions of the tune split are the ones fusion settings and the encoder were chosen on, with
// the questions of the word embedding's fixture of Northanger Abbey (passage-questions.tsv); the
// held-out split (two whole documents and half of the others' questions) was kept aside until
// those were chosen. --sweep prints the fusion for other constants and weights.
#include "documents/EnglishSentenceEmbedding.h"
#include "documents/PdfReader.h"
#include "documents/TextChunker.h"
#include "llm/encoder/SentenceEncoder.h"
#include "session/DocumentContext.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of documents.tsv whose file could be read. Questions refer to it by id, and documents
// that could not be read get no entry, so code that looks one up by id relies on its questions
// having been filtered first.
struct Document {
    QString id;
    QString path;
    // In reading order. The index in this list is the chunk position that answers, rankings and
    // the stored records' index() all share, so the list must not be reordered or filtered once
    // the questions have been matched.
    QStringList chunks;
};

// A question with its expected result. Both loaders in main refuse a question without answers,
// since it would count as a miss for every method whatever the ranking.
struct Question {
    QString document;
    QString split;
    QString text;
    // Whitespace is collapsed as in the chunk text it is searched in. Empty for passage questions,
    // whose answers come from word positions instead.
    QString phrase;
    std::vector<int> answers;  // the chunks holding the phrase
};

// One --encoder argument. Parsing fills only the argument and the name; the model is loaded later,
// once the documents and questions have been read, so a mistake in the tables shows before any
// encoder is loaded.
struct Encoder {
    QString argument;  // the folder, or the folder;query prompt;document prompt
    QString name;
    std::unique_ptr<llm::SentenceEncoder> model;
    // Measured while the encoder's store is filled, and printed after the table.
    double chunksPerSecond = 0;
};

// One method's ranking of a document's chunks for a question: chunk positions, best first.
using Ranking = std::function<std::vector<int>(const Question&, const Document&)>;

// Ends the run with status 1. Callers rely on it not returning: they go on to use the value they
// have just checked without an error path of their own.
[[noreturn]] void fail(const QString& message)
{
    std::fprintf(stderr, "retrieval_bench: %s\n", qPrintable(message));
    std::exit(1);
}

// Trims the text and turns each run of whitespace into one space, so "the  old\nhouse" and "the
// old house" compare equal. Phrase and chunk must both pass through it, or a line break inside the
// passage would hide the phrase.
QString collapsed(const QString& text)
{
    return text.simplified();
}

// Reads a tab-separated UTF-8 file. Empty lines and lines starting with '#' are skipped. A row
// with another number of fields ends the run, so callers may index a row up to fields - 1 without
// checking.
std::vector<QStringList> readTable(const QString& path, int fields)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read ") + path);
    std::vector<QStringList> rows;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1Char('#')))
            continue;
        // Empty fields are kept, so two tabs in a row still count as a field and the columns after
        // them do not shift.
        const QStringList row = line.split(QLatin1Char('\t'));
        if (row.size() != fields)
            fail(path + QStringLiteral(": not ") + QString::number(fields) + QStringLiteral(" fields: ") + line);
        rows.push_back(row);
    }
    return rows;
}

// The document's text as the importer reads it: a PDF through the PDF reader (a .gz
// decompressed first), a text file as it is.
std::optional<QString> documentText(const QString& path, const QTemporaryDir& scratch)
{
    // A missing file is not an error here: the caller reports the document as left out and goes on
    // with the others.
    if (!QFile::exists(path))
        return std::nullopt;
    QString file = path;
    if (path.endsWith(QLatin1String(".gz"))) {
        // completeBaseName drops only the last suffix: report.pdf.gz becomes report.pdf, so the
        // test for .pdf below still recognises the decompressed file.
        file = scratch.filePath(QFileInfo(path).completeBaseName());
        QProcess gunzip;
        gunzip.setStandardOutputFile(file);
        gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
        // A gzip that does not start, runs longer than 60 seconds or exits with an error makes the
        // document unreadable, so a partly written file is not used.
        if (!gunzip.waitForFinished(60'000) || gunzip.exitCode() != 0)
            return std::nullopt;
    }
    if (file.endsWith(QLatin1String(".pdf"))) {
        const std::optional<PdfText> pdf = readPdf(file);
        if (!pdf)
            return std::nullopt;
        return pdf->text;
    }
    QFile text(file);
    if (!text.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(text.readAll());
}

// Uses the application's own score rather than a second formula, so the word embedding is compared
// by the same measure.
double cosine(const std::vector<double>& a, const std::vector<double>& b)
{
    return DocumentContext::cosineScore(a, b);
}

// Turns scores indexed by chunk position into positions, best first. The sort is stable, so equal
// scores stay in document order and runs are repeatable: {0.2, 0.9, 0.2} gives {1, 0, 2}.
std::vector<int> byScore(const std::vector<double>& scores)
{
    std::vector<int> order(scores.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    return order;
}

// Running totals of one method, over all questions or over those of one document.
struct Score {
    int questions = 0, top1 = 0, top3 = 0;
    double reciprocal = 0;
    // An unranked answer still counts as a question and adds nothing else, which lowers every
    // average. Rank 2 adds 1 to top3 and 0.5 to reciprocal; rank 4 adds only 0.25 to reciprocal.
    void add(int rank)  // 1-based, 0 for not ranked
    {
        ++questions;
        top1 += rank == 1;
        top3 += rank >= 1 && rank <= 3;
        reciprocal += rank >= 1 ? 1.0 / rank : 0.0;
    }
    // Top-1 share, top-3 share and mean reciprocal rank, in the column widths of the table's
    // heading. Ranks 1, 4 and 0 give 33.3%, 33.3% and (1 + 0.25 + 0) / 3 = 0.417. The dash avoids
    // dividing by zero when no question was added.
    QString text() const
    {
        if (!questions)
            return QStringLiteral("      -");
        return QString::asprintf("%5.1f%% %5.1f%% %5.3f", 100.0 * top1 / questions, 100.0 * top3 / questions,
                                 reciprocal / questions);
    }
};

// The 1-based rank of the best-placed answer. One is enough, because neighbouring chunks overlap
// and several may hold the same passage: ranking {7, 2, 3} with answers {2, 3} gives 2. The result
// is 0 when the ranking holds no answer.
int rankOf(const std::vector<int>& ranking, const std::vector<int>& answers)
{
    for (std::size_t r = 0; r < ranking.size(); ++r)
        if (std::find(answers.begin(), answers.end(), ranking[r]) != answers.end())
            return static_cast<int>(r + 1);
    return 0;
}

// A store file holding every document with one encoder's vectors (or none), its chunk texts in
// the full-text index, as the app's store holds attached documents.
class Store {
public:
    // Fills and saves the store before returning, calling vectorOf once for each chunk, in order.
    // vectorOf is not kept, so it may capture the caller's locals. An empty function gives chunks
    // without vectors, for a store used only through its text index.
    Store(const std::vector<Document>& documents, const QString& path, const QString& encoderIdentity,
          const std::function<std::vector<double>(const QString&)>& vectorOf)
    {
        // Set before the store is opened and filled, so that the explicit save at the end does the
        // writing rather than an autosave among the inserts.
        context.setAutosaveDelay(3'600'000);
        if (!context.open(path))
            fail(QStringLiteral("cannot open a store in ") + path);
        auto* conversation = new Conversation(QStringLiteral("Benchmark"));
        context.insert(conversation);
        for (const Document& document : documents) {
            auto* record = new MarlixDocument(document.id, 1);
            record->setConversation(conversation);
            record->setEmbeddingModel(encoderIdentity);
            context.insert(record);
            for (qsizetype i = 0; i < document.chunks.size(); ++i)
                record->appendChunk(
                    new DocumentChunk(document.chunks[i], i, vectorOf ? vectorOf(document.chunks[i]) : std::vector<double>{}));
            // Gives the rankings their way from a Document to its stored record. Every document
            // passed in gets an entry, so a lookup with one of the same documents finds a record.
            records.insert(document.id, record);
        }
        if (!context.save())
            fail(QStringLiteral("cannot save the benchmark store"));
    }

    // Chunk positions of a list of chunk records.
    static std::vector<int> positions(const QList<DocumentChunk*>& chunks)
    {
        std::vector<int> out;
        for (const DocumentChunk* chunk : chunks)
            out.push_back(static_cast<int>(chunk->index()));
        return out;
    }

    // Ranks the chunks through the full-text index. The index answers with record ids, so a map
    // built from the record's chunks turns them back into positions. A chunk the index does not
    // return is absent from the result, and rankOf gives 0 if no answering chunk is there.
    std::vector<int> byText(const Question& question, const Document& document) const
    {
        const MarlixDocument* record = records.value(document.id);
        QHash<QUuid, int> index;
        for (const DocumentChunk* chunk : record->chunks())
            index.insert(chunk->id(), static_cast<int>(chunk->index()));
        std::vector<int> out;
        for (const QUuid& id : context.rankChunksByText(record, DocumentContext::matchExpression(question.text)))
            out.push_back(index.value(id));
        return out;
    }

    // The records below are raw pointers to objects inserted here, to be used only while this
    // Store lives.
    StoreContext context;
    QHash<QString, MarlixDocument*> records;
};

}  // namespace

// Works in a fixed order: arguments, documents, questions with their answers, then one or more
// rankings for each method, and last the table. The rankings are only set up at first and run when
// the table is printed, so what they refer to must live until then.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString data = QStringLiteral(RETRIEVAL_DATA_DIR);
    QString split = QStringLiteral("all");
    // Handed to the encoder's loader as it is when --threads is not given.
    int threads = 0;
    bool sweep = false, listMisses = false;
    std::vector<Encoder> encoders;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. An option at the very end has no value and ends the run.
        const auto value = [&] {
            if (i + 1 >= args.size())
                fail(a + QStringLiteral(" needs a value"));
            return args[++i];
        };
        if (a == QLatin1String("--encoder")) {
            Encoder e;
            e.argument = value();
            const QStringList parts = e.argument.split(QLatin1Char(';'));
            // Prompts count only when both are given, that is with exactly three parts. The suffix
            // also gives the same folder with and without prompts separate table rows and separate
            // store files.
            e.name = QDir(parts[0]).dirName() + (parts.size() == 3 ? QStringLiteral(" (prompts)") : QString());
            encoders.push_back(std::move(e));
        } else if (a == QLatin1String("--threads")) {
            threads = value().toInt();
        } else if (a == QLatin1String("--split")) {
            split = value();
        } else if (a == QLatin1String("--data")) {
            data = value();
        } else if (a == QLatin1String("--sweep")) {
            sweep = true;
        } else if (a == QLatin1String("--list-misses")) {
            listMisses = true;
        } else {
            fail(QStringLiteral("unknown argument ") + a);
        }
    }

    QTemporaryDir scratch;
    const QDir source(QStringLiteral(ONDREL_SOURCE_DIR));
    std::vector<Document> documents;
    for (const QStringList& row : readTable(QDir(data).filePath(QStringLiteral("documents.tsv")), 3)) {
        // Relative paths in the table start at the source tree, not at the data folder or the
        // working directory.
        const QString path = QDir::isAbsolutePath(row[1]) ? row[1] : source.filePath(row[1]);
        const std::optional<QString> text = documentText(path, scratch);
        if (!text) {
            std::printf("(document %s left out: %s cannot be read)\n", qPrintable(row[0]), qPrintable(path));
            continue;
        }
        // Chunks of 200 words overlapping by 30 start every 170 words. The passage questions below
        // compute with these same numbers, so both places must change together.
        documents.push_back({row[0], path, chunkText(*text, 200, 30)});
    }
    std::vector<Question> questions;
    for (const QStringList& row : readTable(QDir(data).filePath(QStringLiteral("questions.tsv")), 4)) {
        if (split != QLatin1String("all") && row[1] != split)
            continue;
        const auto document = std::find_if(documents.begin(), documents.end(), [&](const Document& d) { return d.id == row[0]; });
        // The document was left out above, so its questions are dropped rather than counted as
        // misses.
        if (document == documents.end())
            continue;
        Question q{row[0], row[1], row[2], collapsed(row[3]), {}};
        // Every chunk holding the phrase is an answer. A phrase lying in the 30 words two chunks
        // share is found in both.
        for (qsizetype c = 0; c < document->chunks.size(); ++c)
            if (collapsed(document->chunks[c]).contains(q.phrase))
                q.answers.push_back(static_cast<int>(c));
        if (q.answers.empty())
            fail(QStringLiteral("no chunk of ") + q.document + QStringLiteral(" holds \"") + q.phrase + QLatin1Char('"'));
        questions.push_back(std::move(q));
    }
    // Each row names a document, a split and a file of passage questions, whose own rows hold a
    // passage number and a question.
    for (const QStringList& row : readTable(QDir(data).filePath(QStringLiteral("passage-questions.tsv")), 3)) {
        if (split != QLatin1String("all") && row[1] != split)
            continue;
        const auto document = std::find_if(documents.begin(), documents.end(), [&](const Document& d) { return d.id == row[0]; });
        if (document == documents.end())
            continue;
        for (const QStringList& line : readTable(source.filePath(row[2]), 2)) {
            // Passage p is words [200p, 200p + 200); chunk c is words [170c, 170c + 200).
            const int p = line[0].toInt();
            Question q{row[0], row[1], line[1], QString(), {}};
            for (qsizetype c = 0; c < document->chunks.size(); ++c) {
                // A chunk answers when it holds at least half of the passage. Passage 1 is words
                // 200 to 399: chunk 1 (170 to 369) shares 170 and answers, chunk 2 (340 to 539)
                // shares 60 and does not. Passage 3 has two answers, chunks 3 and 4, sharing 110
                // and 120. Ranges that do not meet give zero or less.
                const int overlap = std::min(170 * int(c) + 200, 200 * p + 200) - std::max(170 * int(c), 200 * p);
                if (overlap >= 100)
                    q.answers.push_back(static_cast<int>(c));
            }
            if (q.answers.empty())
                fail(QStringLiteral("no chunk of ") + q.document + QStringLiteral(" holds passage ") + line[0]);
            questions.push_back(std::move(q));
        }
    }
    // The search cannot come back empty: a question is kept only if its document was loaded. The
    // spelled-out return type avoids copying the document and its chunks on each call.
    const auto documentOf = [&](const Question& q) -> const Document& {
        return *std::find_if(documents.begin(), documents.end(), [&](const Document& d) { return d.id == q.document; });
    };

    std::printf("%zu documents:", documents.size());
    for (const Document& d : documents)
        std::printf(" %s (%lld chunks)", qPrintable(d.id), static_cast<long long>(d.chunks.size()));
    std::printf("\n%zu questions (%s)\n\n", questions.size(), qPrintable(split));

    std::vector<std::pair<QString, Ranking>> methods;
    // No vectors and no encoder identity, as this store serves only the full-text ranking.
    const Store plain(documents, scratch.filePath(QStringLiteral("plain.sqlite")), QString(), nullptr);
    methods.emplace_back(QStringLiteral("BM25 (full-text index)"),
                         [&](const Question& q, const Document& d) { return plain.byText(q, d); });

    EnglishSentenceEmbedding lexical;
    // Chunk vectors are computed once here, while a question's vector is computed at each ranking.
    // A chunk without a vector keeps an empty one in its place, so that indices still equal chunk
    // positions.
    std::map<QString, std::vector<std::vector<double>>> lexicalChunks;
    for (const Document& d : documents)
        for (const QString& chunk : d.chunks)
            lexicalChunks[d.id].push_back(lexical.vector(chunk).value_or(std::vector<double>{}));
    methods.emplace_back(QStringLiteral("word embedding (lexical)"), [&](const Question& q, const Document& d) {
        const std::vector<double> question = lexical.vector(q.text).value_or(std::vector<double>{});
        std::vector<double> scores;
        for (const auto& chunk : lexicalChunks[d.id])
            scores.push_back(cosine(question, chunk));
        return byScore(scores);
    });

    // Held by pointer because the rankings keep references to the stores: the vector may grow for
    // the next encoder without moving a Store.
    std::vector<std::unique_ptr<Store>> stores;
    for (Encoder& e : encoders) {
        const QStringList parts = e.argument.split(QLatin1Char(';'));
        try {
            e.model = llm::SentenceEncoder::load(parts[0].toStdString(), threads);
        } catch (const std::exception& error) {
            fail(QString::fromUtf8(error.what()));
        }
        // Must come before the store is built, which embeds the chunks, so that chunks and
        // questions are embedded with the prompts in place.
        if (parts.size() == 3)
            e.model->setPrompts(parts[1].toStdString(), parts[2].toStdString());
        llm::SentenceEncoder& model = *e.model;
        int chunks = 0;
        QElapsedTimer clock;
        clock.start();
        // The constructor embeds all chunks through this callback before it returns, so the count
        // is complete on the next statement. The encoder's floats are widened to the doubles a
        // chunk record takes.
        stores.push_back(std::make_unique<Store>(
            documents, scratch.filePath(e.name + QStringLiteral(".sqlite")), QString::fromStdString(model.identity()),
            [&](const QString& text) {
                ++chunks;
                const std::vector<float> v = model.embed(text.toStdString());
                return std::vector<double>(v.begin(), v.end());
            }));
        // The time spans the whole constructor, so inserting and saving the records count along
        // with the embedding: 300 chunks in 6 seconds give 50.
        e.chunksPerSecond = chunks / (clock.nsecsElapsed() / 1e9);
        const Store& store = *stores.back();
        // Prepares a question for the application's ranking: its vector with the query role, the
        // encoder it came from and the full-text expression. The rankings copy this function; the
        // model it refers to belongs to the encoders list, which no longer changes.
        const auto questionOf = [&model](const Question& q) {
            DocumentContext::Question prepared;
            const std::vector<float> v = model.embed(q.text.toStdString(), llm::SentenceEncoder::Role::Query);
            prepared.vector = std::vector<double>(v.begin(), v.end());
            prepared.encoder = QString::fromStdString(model.identity());
            prepared.expression = DocumentContext::matchExpression(q.text);
            return prepared;
        };
        methods.emplace_back(e.name, [&store, questionOf](const Question& q, const Document& d) {
            DocumentContext::Question prepared = questionOf(q);
            // Without an expression the full-text side has nothing to match, which leaves the
            // encoder's ranking alone.
            prepared.expression.clear();
            const QList<DocumentChunk*> chunks = store.records.value(d.id)->chunks();
            // Asks for as many chunks as the document has, because the reciprocal rank also needs
            // answers placed below the first few.
            return Store::positions(DocumentContext::rankChunks(prepared, chunks, int(chunks.size())));
        });
        methods.emplace_back(e.name + QStringLiteral(" + BM25 (the app's fusion)"), [&store, questionOf](const Question& q, const Document& d) {
            const QList<DocumentChunk*> chunks = store.records.value(d.id)->chunks();
            // No fusion is passed, so this row follows the application's default settings and
            // changes with them.
            return Store::positions(DocumentContext::rankChunks(questionOf(q), chunks, int(chunks.size())));
        });
        methods.emplace_back(e.name + QStringLiteral(" + BM25 (reciprocal rank fusion, k = 60)"),
                             [&store, questionOf](const Question& q, const Document& d) {
                                 const QList<DocumentChunk*> chunks = store.records.value(d.id)->chunks();
                                 return Store::positions(DocumentContext::rankChunks(
                                     questionOf(q), chunks, int(chunks.size()),
                                     DocumentContext::Fusion{DocumentContext::Fusion::Mode::reciprocalRank, 60, 1, 1}));
                             });
        // Adds 7 × 5 rank fusions and 8 score fusions, 43 more rows for each encoder. The
        // encoder's weight stays at 1, so the BM25 weight alone sets the balance.
        if (sweep) {
            std::vector<std::pair<QString, DocumentContext::Fusion>> fusions;
            for (double k : {1.0, 5.0, 10.0, 20.0, 30.0, 60.0, 100.0})
                for (double text : {0.25, 0.5, 0.75, 1.0, 1.5})
                    fusions.emplace_back(QString::asprintf(" rank fusion k %g, BM25 weight %g", k, text),
                                         DocumentContext::Fusion{DocumentContext::Fusion::Mode::reciprocalRank, k, 1.0, text});
            for (double text : {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0})
                fusions.emplace_back(QString::asprintf(" score fusion, BM25 weight %g", text),
                                     DocumentContext::Fusion{DocumentContext::Fusion::Mode::scores, 0, 1.0, text});
            // Each ranking copies its fusion, since the list ends with this block while the
            // rankings run later.
            for (const auto& [label, fusion] : fusions)
                methods.emplace_back(e.name + label, [&store, questionOf, fusion = fusion](const Question& q,
                                                                                           const Document& d) {
                    const QList<DocumentChunk*> chunks = store.records.value(d.id)->chunks();
                    return Store::positions(DocumentContext::rankChunks(questionOf(q), chunks, int(chunks.size()), fusion));
                });
        }
    }

    std::printf("%-58s %6s %6s %5s   %s\n", "method", "top-1", "top-3", "MRR", "top-3 by document");
    for (const auto& [name, rank] : methods) {
        Score all;
        std::map<QString, Score> byDocument;
        QStringList misses;
        for (const Question& q : questions) {
            // Each method ranks every question once here; encoder methods embed the question again
            // each time.
            const int r = rankOf(rank(q, documentOf(q)), q.answers);
            all.add(r);
            byDocument[q.document].add(r);
            if (r == 0 || r > 3)
                misses.append(QStringLiteral("    %1 (%2): %3").arg(r == 0 ? QStringLiteral("-") : QString::number(r), q.document, q.text));
        }
        QString perDocument;
        // An entry exists only once a rank has been added to it, so the division is never by zero.
        // Documents appear in order of their id.
        for (const auto& [document, score] : byDocument)
            perDocument += QString::asprintf(" %s %.0f%%", qPrintable(document), 100.0 * score.top3 / score.questions);
        std::printf("%-58s %s  %s\n", qPrintable(name), qPrintable(all.text()), qPrintable(perDocument));
        // Lists answers ranked below third, and those not ranked at all, which show a dash for the
        // rank.
        if (listMisses)
            for (const QString& miss : misses)
                std::printf("%s\n", qPrintable(miss));
    }
    for (const Encoder& e : encoders)
        std::printf("\n%s: %d threads, %.1f chunks embedded per second, %zu tokens at most",
                    qPrintable(e.name), e.model->threadCount(), e.chunksPerSecond, e.model->maxTokens());
    std::printf("\n");
    return 0;
}
