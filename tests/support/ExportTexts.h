#pragma once

#include <QString>
#include <QStringList>

// Message texts that an exported file must give back exactly: Markdown markers and headings that
// look like the export's own, HTML, JSON-like quoting, control characters and line ends of every
// kind, text outside the Basic Multilingual Plane, combining marks, right-to-left text,
// noncharacters, and a 100,000-character text.
inline QStringList exportTexts()
{
    QString longText;
    longText.reserve(100000);
    const QString pattern =
        QString::fromUtf8("Ab \u00e9\u4e2d ") + QChar(0xD83D) + QChar(0xDE00) + QStringLiteral("\n");
    while (longText.size() < 100000)
        longText += pattern;
    longText.truncate(99999);
    longText += QLatin1Char('z');
    return {
        QStringLiteral("**bold** _em_ `code` [link](http://x) \\* # not a heading"),
        QStringLiteral("## You\n\nA line that looks like the next message\n\n---\n```\nfenced\n```"),
        QStringLiteral("<script>alert('x')</script><b>&amp;&lt;</b>"),
        QStringLiteral("\"quoted\" \\back\\slash\\ \\u0041 {\"json\": [1, 2]}"),
        QString::fromUtf8("\x01\x07\x1b[31m\x7f tab\there\r\nCRLF\rCR\n\n\nblank lines   "),
        QString::fromUtf8("caf\u00e9 cafe\u0301 \u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627 \u4f60\u597d "
                          "\U0001F600\U0001F469\u200D\U0001F4BB \u2028\u2029 \uFEFF \uFFFD \uFFFF \U0010FFFF"),
        QStringLiteral("  leading and trailing spaces  "),
        longText,
    };
}
