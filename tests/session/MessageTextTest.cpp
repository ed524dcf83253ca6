/*
 * Checks the trimming of message text and the cutting of titles from it, with tables of input and
 * expected output that concentrate on Unicode edge cases.
 */
#include "session/MessageText.h"

#include <gtest/gtest.h>

TEST(MessageText, TrimsWhitespaceAndNewlinesAtBothEndsOnly)
{
    struct Case {
        QString input;
        QString trimmed;
    };
    // Inner spaces and line breaks survive, and input made only of white space becomes empty.
    const Case cases[] = {
        {"  hello\n", "hello"},
        {"\t\r\n hello  there \n\n", "hello  there"},
        {"line one\n\nline two", "line one\n\nline two"},
        {"   ", ""},
        {"\n\r\t\v\f", ""},
        {"", ""},
        // No-break space, ideographic space, line and paragraph separators, NEL.
        {QString::fromUtf16(u"\u00A0\u3000x\u2028\u2029\u0085"), "x"},
        {QString::fromUtf16(u"\u2003\u2009y\u202F"), "y"},
        // Zero-width space and byte-order mark are formats, not white space.
        {QString::fromUtf16(u"\u200Bz\uFEFF"), QString::fromUtf16(u"\u200Bz\uFEFF")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trimmedMessageText(c.input), c.trimmed) << c.input.toStdString();
}

TEST(MessageText, TitleIsTheFirstFortyUserPerceivedCharacters)
{
    // 26 letters, 10 digits and 5 capitals: one character over the limit.
    const QString fortyOne = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDE");
    const QString family = QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString flag = QString::fromUtf16(u"\U0001F1E9\U0001F1EA");
    const QString accented = QStringLiteral("e\u0301");
    struct Case {
        QString text;
        QString title;
    };
    // The limit counts grapheme clusters, not UTF-16 units. One family emoji takes 8 units, so its
    // 40-character title is 320 units long. A CR LF pair counts as one, leaving room for 39 more,
    // and "a\nb   c" counts as 7, leaving 33.
    const Case cases[] = {
        {"short", "short"},
        {fortyOne, fortyOne.left(40)},
        {fortyOne.left(40), fortyOne.left(40)},
        // Breaks and runs of spaces within the first 40 characters stay.
        {"a\nb   c" + QString(40, 'x'), "a\nb   c" + QString(33, 'x')},
        {family.repeated(41), family.repeated(40)},
        {flag.repeated(39) + "ab", flag.repeated(39) + "a"},
        {accented.repeated(45), accented.repeated(40)},
        {"\r\n" + QString(40, 'y'), "\r\n" + QString(39, 'y')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(titleFromMessageText(c.text), c.title) << c.text.toStdString();
}
