/*
 * Builds the whole document in memory, then writes it in one go. Objects are appended in a fixed
 * order while their byte offsets are recorded, and the cross-reference table at the end is made
 * from those offsets.
 */
#pragma once

// Writes small real PDF files for tests and benchmarks: one page per entry,
// each page's text set line by line in Helvetica. A page with no lines has no
// content stream text at all.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

inline QByteArray pdfString(const QString& line)
{
    QByteArray out = "(";
    // Characters outside Latin-1 are lost in this conversion. Parentheses and backslashes delimit
    // or escape PDF strings, so each gets a backslash.
    for (char c : line.toLatin1()) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

inline bool writeTestPdf(const QString& path, const std::vector<QStringList>& pages)
{
    QByteArray pdf = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    // An object's number is its place in the order of calls, starting at 1. References are
    // computed ahead from that order, so adding or moving a call breaks them.
    auto object = [&](const QByteArray& body) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(qsizetype(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
    };
    const int pageCount = int(pages.size());
    QByteArray kids;
    for (int i = 0; i < pageCount; ++i)
        kids += QByteArray::number(4 + 2 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pageCount) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (int i = 0; i < pageCount; ++i) {
        object(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
            QByteArray::number(5 + 2 * i) + " 0 R >>");
        QByteArray content;
        if (!pages[i].isEmpty()) {
            // Lines start at y 760 and step down 12 points without a page break, so the 64th sits
            // at 4 and later ones fall off the page.
            content = "BT /F1 10 Tf 12 TL 40 760 Td\n";
            for (const QString& line : pages[i])
                content += pdfString(line) + " Tj T*\n";
            content += "ET";
        }
        object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const qsizetype xref = pdf.size();
    // The extra entry is the free object 0. Each entry must be exactly 20 bytes, hence the zero
    // padding and the space before the newline.
    pdf += "xref\n0 " + QByteArray::number(qsizetype(offsets.size()) + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(qsizetype(offsets.size()) + 1) + " /Root 1 0 R >>\nstartxref\n" +
        QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size();
}
