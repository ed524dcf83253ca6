// The C++ parts the views lean on, without a window: DisplayText's rules for shown text, the PDF
// picker's choice of rows, and the rows of a reply's sources.

#include "app/DisplayText.h"
#include "app/MessageSourceModel.h"
#include "app/PickerSelection.h"
#include "store/ChatMessage.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

// Checks plain C++ helpers by feeding them literal input and comparing exact output. The text and
// picker tests are table-driven: QtTest runs a test's _data slot first, then the test slot once
// per row, fetching the columns by the names and types declared there. The picker test replays a
// small click language on a real PickerSelection over a hand-built model. The last test follows
// one message through its life, and the source rows are expected to change through the message
// alone, without another call on the model.
class ViewPartsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every word of a title that starts with a word of the search is bold, in any letter case and
    // without its accents; the rest is escaped text.
    void searchWordsAreHighlightedInTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("shown");
        // The bold part keeps the title's own spelling and accents, and the tags stand unescaped
        // among the escaped text, so a title cannot bring markup of its own.
        QTest::newRow("case, accents and markup") << QStringLiteral("Café <notes> & cafés") << QStringLiteral("CAFE")
                                                  << QStringLiteral("<b>Café</b> &lt;notes&gt; &amp; <b>cafés</b>");
        // The order of the search words does not matter, and a match makes the whole word bold:
        // "lis" marks all of "Lisbon", not just its first three letters.
        QTest::newRow("each word of the search") << QStringLiteral("Trip to Lisbon") << QStringLiteral("lis to")
                                                 << QStringLiteral("Trip <b>to</b> <b>Lisbon</b>");
        QTest::newRow("not inside a word") << QStringLiteral("Trip") << QStringLiteral("rip") << QStringLiteral("Trip");
    }
    void searchWordsAreHighlightedInTitles()
    {
        QFETCH(QString, title);
        QFETCH(QString, search);
        QFETCH(QString, shown);
        QCOMPARE(DisplayText::highlightedWords(title, search), shown);
    }

    // Each line break of a title, of any kind, becomes one space; other spaces stay.
    void titlesAreShownOnOneLine_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        // The pair \r\n counts as one break and gives one space, while a lone \r and the line
        // separator U+2028 each give one as well.
        QTest::newRow("every kind of break") << QStringLiteral("first\nsecond\r\nthird\rfourth\u2028fifth")
                                             << QStringLiteral("first second third fourth fifth");
        // Nothing is trimmed or merged: two breaks in a row give two spaces, and the spaces at
        // both ends remain.
        QTest::newRow("spaces kept") << QStringLiteral("  two\n\nbreaks ") << QStringLiteral("  two  breaks ");
    }
    void titlesAreShownOnOneLine()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        QCOMPARE(DisplayText::singleLine(title), shown);
    }

    // A passage's first words: runs between white space of any kind, joined by one space, with
    // "…" only when words were left out.
    void passagesAreShortenedToTheirFirstWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fewer words") << QStringLiteral("  one two ") << 3 << QStringLiteral("one two");
        QTest::newRow("exactly as many") << QStringLiteral("one two three") << 3 << QStringLiteral("one two three");
        QTest::newRow("more words") << QStringLiteral("one two three four") << 3 << QStringLiteral("one two three\u2026");
        // A run of mixed white space is one gap, including the no-break space U+00A0 next to
        // U+2028. The text therefore has four words, and the fourth brings the "…".
        QTest::newRow("every kind of space") << QStringLiteral("one\n\ttwo\u00a0\u2028three\r\nfour") << 3
                                             << QStringLiteral("one two three\u2026");
        // White space after the last counted word is not a word left out, so no "…" is added.
        QTest::newRow("trailing space after the last word") << QStringLiteral("one two three \n") << 3
                                                            << QStringLiteral("one two three");
        // QCOMPARE treats a null and an empty QString as equal, so either result passes.
        QTest::newRow("only space") << QStringLiteral(" \n ") << 3 << QString();
        QTest::newRow("punctuation stays with its word") << QStringLiteral("Total: 1,200 (net).") << 2
                                                         << QStringLiteral("Total: 1,200\u2026");
    }
    void passagesAreShortenedToTheirFirstWords()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(QString, shown);
        QCOMPARE(DisplayText::firstWords(text, count), shown);
    }

    // The picker's choice over a folder of one subfolder and four PDFs. Each click is its row,
    // after "c" for Ctrl or "s" for Shift; "clear" and "reset" call those. `attached` is what
    // chosenUrls(current) gives.
    void pickerClicksChooseFiles_data()
    {
        // Rows are 0 for the folder "sub" and 1 to 4 for a.pdf to d.pdf; a `current` of -1 stands
        // for no current row.
        QTest::addColumn<QString>("clicks");
        QTest::addColumn<QList<int>>("chosen");
        QTest::addColumn<int>("current");
        QTest::addColumn<QStringList>("attached");
        const auto names = [](std::initializer_list<const char*> list) {
            QStringList out;
            for (const char* name : list)
                out << QString::fromLatin1(name);
            return out;
        };
        QTest::newRow("a click chooses its row alone") << "1 2" << QList<int>{2} << -1 << names({"b.pdf"});
        QTest::newRow("ctrl adds a row") << "1 c3" << QList<int>{1, 3} << -1 << names({"a.pdf", "c.pdf"});
        QTest::newRow("ctrl drops a chosen row") << "1 c3 c1" << QList<int>{3} << -1 << names({"c.pdf"});
        QTest::newRow("shift chooses from the anchor") << "1 s3" << QList<int>{1, 2, 3} << -1
                                                       << names({"a.pdf", "b.pdf", "c.pdf"});
        QTest::newRow("shift upwards") << "4 s2" << QList<int>{2, 3, 4} << -1 << names({"b.pdf", "c.pdf", "d.pdf"});
        // The second Shift click replaces the first range instead of adding to it: 1 to 3 becomes
        // 1 to 2, still counted from row 1.
        QTest::newRow("shift keeps the anchor") << "1 s3 s2" << QList<int>{1, 2} << -1 << names({"a.pdf", "b.pdf"});
        // The Ctrl click makes row 3 the anchor, and the range 3 to 4 then replaces the whole
        // choice, so row 1 is dropped.
        QTest::newRow("ctrl moves the anchor") << "1 c3 s4" << QList<int>{3, 4} << -1 << names({"c.pdf", "d.pdf"});
        QTest::newRow("shift without an anchor is a click") << "s3" << QList<int>{3} << -1 << names({"c.pdf"});
        QTest::newRow("a folder is not chosen") << "0" << QList<int>{} << -1 << names({});
        // A plain click on the folder chooses nothing but still sets the anchor. The range then
        // runs from 0 to 2 and skips row 0; without that anchor only row 2 would be chosen.
        QTest::newRow("a range from a folder leaves it out") << "0 s2" << QList<int>{1, 2} << -1
                                                             << names({"a.pdf", "b.pdf"});
        QTest::newRow("ctrl on a folder keeps the choice") << "1 c0" << QList<int>{1} << -1 << names({"a.pdf"});
        QTest::newRow("a row past the end") << "7" << QList<int>{} << -1 << names({});
        QTest::newRow("clear keeps the anchor") << "1 clear s3" << QList<int>{1, 2, 3} << -1
                                                << names({"a.pdf", "b.pdf", "c.pdf"});
        QTest::newRow("reset forgets the anchor") << "1 reset s3" << QList<int>{3} << -1 << names({"c.pdf"});
        // Rows come back in ascending order, not in click order, and the current row 2 is ignored
        // as soon as anything is chosen.
        QTest::newRow("the chosen files, not the current one") << "c4 c1" << QList<int>{1, 4} << 2
                                                               << names({"a.pdf", "d.pdf"});
        QTest::newRow("nothing chosen: the current file") << "" << QList<int>{} << 2 << names({"b.pdf"});
        QTest::newRow("nothing chosen: not the current folder") << "" << QList<int>{} << 0 << names({});
    }
    void pickerClicksChooseFiles()
    {
        QFETCH(QString, clicks);
        QFETCH(QList<int>, chosen);
        QFETCH(int, current);
        QFETCH(QStringList, attached);
        QStandardItemModel files;
        // The role numbers must match those given to setData below; the names are ones that Qt's
        // FolderListModel also uses.
        files.setItemRoleNames({{Qt::UserRole + 1, "fileIsDir"}, {Qt::UserRole + 2, "fileUrl"}});
        for (const char* name : {"sub", "a.pdf", "b.pdf", "c.pdf", "d.pdf"}) {
            auto* item = new QStandardItem(QString::fromLatin1(name));
            // Only "sub" lacks the .pdf ending, so it is the one row flagged as a folder.
            item->setData(!item->text().endsWith(u".pdf"), Qt::UserRole + 1);
            item->setData(QUrl::fromLocalFile(QStringLiteral("/picked/") + item->text()), Qt::UserRole + 2);
            files.appendRow(item);
        }
        // Declared after `files`, so it is destroyed first and the model outlives it.
        PickerSelection selection;
        selection.setModel(&files);
        // Skipping empty parts makes an empty `clicks` mean no click at all; an empty part would
        // otherwise turn into a click on row 0.
        for (const QString& click : clicks.split(u' ', Qt::SkipEmptyParts)) {
            // "clear" has to be tested before the "c" prefix, or it would be read as a Ctrl click
            // on row 0, since "lear" converts to 0.
            if (click == u"clear")
                selection.clear();
            else if (click == u"reset")
                selection.reset();
            else if (click.startsWith(u'c'))
                selection.click(click.mid(1).toInt(), Qt::ControlModifier);
            else if (click.startsWith(u's'))
                selection.click(click.mid(1).toInt(), Qt::ShiftModifier);
            else
                selection.click(click.toInt(), Qt::NoModifier);
        }
        QCOMPARE(selection.rows(), chosen);
        QCOMPARE(selection.count(), chosen.size());
        QStringList names;
        for (const QVariant& url : selection.chosenUrls(current))
            names << url.toUrl().fileName();
        QCOMPARE(names, attached);
    }

    // The sources list's rows are the reply's passages in prompt order; removing a document
    // marks its passages removed (keeping the file name), and a message that goes away leaves
    // no rows behind.
    void sourceRowsFollowTheMessage()
    {
        const QUuid budget = QUuid::createUuid(), letter = QUuid::createUuid();
        // The two budget passages lie on either side of the letter's, so removing that document
        // touches rows that are not neighbours. The letter's index and page are both 0 although it
        // is present, so zeros alone do not mark a removed row.
        const QList<MessageSource> sources = {
            {QUuid::createUuid(), budget, QStringLiteral("budget.pdf"), 3, QStringLiteral("Travel was cut."), 7},
            {QUuid::createUuid(), letter, QStringLiteral("letter.pdf"), 0, QStringLiteral("Dear board,"), 0},
            {QUuid::createUuid(), budget, QStringLiteral("budget.pdf"), 4, QStringLiteral("Rent rose."), 8},
        };
        // Allocated with new because the test deletes it while the model still shows it.
        auto* reply = new ChatMessage(QUuid::createUuid(), MessageRole::Assistant, QStringLiteral("It was cut."),
                                      QDateTime::currentDateTimeUtc(), sources, nullptr);
        MessageSourceModel rows;
        // Attached before the message is set, so the tester also checks the model's signals while
        // rows arrive, change and go; a breach fails the test.
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy counts(&rows, &MessageSourceModel::countsChanged);
        rows.setMessage(reply);
        // Reads the model afresh on each call, in the order file name, passage index, text, page,
        // removed.
        const auto row = [&](int r) {
            const QModelIndex at = rows.index(r);
            return QVariantList{at.data(MessageSourceModel::FileNameRole), at.data(MessageSourceModel::PassageIndexRole),
                                at.data(MessageSourceModel::PassageRole), at.data(MessageSourceModel::PageRole),
                                at.data(MessageSourceModel::RemovedRole)};
        };
        QCOMPARE(rows.rowCount(), 3);
        QCOMPARE(rows.removedCount(), 0);
        QCOMPARE(row(0), QVariantList({QStringLiteral("budget.pdf"), 3, QStringLiteral("Travel was cut."), 7, false}));
        QCOMPARE(row(1), QVariantList({QStringLiteral("letter.pdf"), 0, QStringLiteral("Dear board,"), 0, false}));
        QCOMPARE(row(2), QVariantList({QStringLiteral("budget.pdf"), 4, QStringLiteral("Rent rose."), 8, false}));

        // Drops what setMessage emitted, so that the count below covers the removal alone.
        counts.clear();
        reply->markSourcesRemoved(budget);
        // One signal for the whole removal, though two rows change.
        QCOMPARE(counts.count(), 1);
        QCOMPARE(rows.rowCount(), 3);
        QCOMPARE(rows.removedCount(), 2);
        // Index, text and page fall back to 0, empty and 0, while the row keeps its place, so
        // later rows do not shift.
        QCOMPARE(row(0), QVariantList({QStringLiteral("budget.pdf"), 0, QString(), 0, true}));
        QCOMPARE(row(1), QVariantList({QStringLiteral("letter.pdf"), 0, QStringLiteral("Dear board,"), 0, false}));
        QCOMPARE(row(2), QVariantList({QStringLiteral("budget.pdf"), 0, QString(), 0, true}));

        // The model is not told to let go first: it has to notice the deletion itself and end up
        // with no rows, a zero count and a null message instead of a dangling pointer.
        delete reply;
        QCOMPARE(rows.rowCount(), 0);
        QCOMPARE(rows.removedCount(), 0);
        QCOMPARE(rows.message(), nullptr);
    }
};

// Creates the application object that fits the linked Qt modules, a QGuiApplication or
// QApplication when Qt GUI or Widgets is linked, before the slots run.
QTEST_MAIN(ViewPartsTest)
#include "tst_viewparts.moc"
