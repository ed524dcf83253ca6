#include "documents/PdfReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

#include <sys/resource.h>

namespace {

constexpr int pollMs = 100;

// The reader's output once it has ended: its "page" lines, then "none REASON" or the text record.
std::optional<PdfText> parseOutput(const QByteArray& output, PdfFailure* failure)
{
    *failure = PdfFailure::Damaged;
    const QByteArrayView all(output);
    const QByteArrayView page("page\n");
    qsizetype at = 0;
    while (all.sliced(at).startsWith(page))
        at += page.size();
    const qsizetype lineEnd = output.indexOf('\n', at);
    if (lineEnd < 0)
        return std::nullopt;
    const QList<QByteArray> header = output.mid(at, lineEnd - at).split(' ');
    if (header.size() == 2 && header[0] == "none") {
        *failure = pdfFailureFromName(header[1]);
        return std::nullopt;
    }
    if (header.size() != 4 || header[0] != "text")
        return std::nullopt;
    bool pagesOk = false;
    bool bytesOk = false;
    const qint64 pages = header[1].toLongLong(&pagesOk);
    const qint64 bytes = header[2].toLongLong(&bytesOk);
    if (!pagesOk || !bytesOk || pages < 0 || bytes != output.size() - lineEnd - 1)
        return std::nullopt;
    PdfText pdf;
    pdf.pageCount = pages;
    pdf.text = QString::fromUtf8(all.sliced(lineEnd + 1));
    std::optional<QList<PdfText::Page>> starts = pdfPagesFromField(header[3], pdf.text.size(), pages);
    if (!starts)
        return std::nullopt;
    pdf.pages = std::move(*starts);
    return pdf;
}

void stop(QProcess& process)
{
    process.kill();
    process.waitForFinished();
}

}  // namespace

QString pdfReaderProgram()
{
    if (QCoreApplication::instance()) {
        const QString programDir = QCoreApplication::applicationDirPath();
        const QString installed =
            QDir::cleanPath(programDir + QStringLiteral("/" ONDREL_PDF_READER_FROM_BINDIR "/ondrel-pdf-reader"));
        if (QFileInfo(installed).isExecutable())
            return installed;
        // Only programs of the build tree fall back on the build's own reader.
        const QString buildDir = QStringLiteral(ONDREL_BUILD_DIR "/");
        if ((programDir + QLatin1Char('/')).startsWith(buildDir)
            && QFileInfo(QStringLiteral(ONDREL_PDF_READER_IN_BUILD)).isExecutable())
            return QStringLiteral(ONDREL_PDF_READER_IN_BUILD);
    }
    return QString();
}

std::optional<PdfText> readPdf(const QString& filePath, const PdfReaderLimits& limits, const std::atomic_bool* cancelled,
                               PdfFailure* failure)
{
    PdfFailure ignored;
    if (!failure)
        failure = &ignored;
    *failure = PdfFailure::Damaged;
    const QString program = pdfReaderProgram();
    if (program.isEmpty()) {
        qWarning("The PDF reader (ondrel-pdf-reader) was not found beside this program.");
        *failure = PdfFailure::Unopenable;
        return std::nullopt;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments({filePath});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const rlimit memory{rlim_t(limits.memoryBytes), rlim_t(limits.memoryBytes)};
    process.setChildProcessModifier([memory] {
        // Between fork and exec: only async-signal-safe calls.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_AS, &memory);
        ::setrlimit(RLIMIT_CORE, &noCore);
    });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        qWarning() << "The PDF reader could not be started:" << process.errorString();
        *failure = PdfFailure::Unopenable;
        return std::nullopt;
    }

    QByteArray output;
    QElapsedTimer sinceOutput;
    sinceOutput.start();
    while (process.state() != QProcess::NotRunning) {
        if ((cancelled && cancelled->load()) || sinceOutput.elapsed() > limits.pageTime.count()) {
            stop(process);
            return std::nullopt;
        }
        if (process.waitForReadyRead(pollMs)) {
            output += process.readAllStandardOutput();
            sinceOutput.restart();
            if (output.size() > limits.outputBytes) {
                stop(process);
                return std::nullopt;
            }
        }
    }
    output += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return parseOutput(output, failure);
}
