// The window's C++ logic without a window: routing from every load state, relative dates, and
// the message rows of the chat pane over a real store.

#include "DamagedStore.h"

#include "app/ContentController.h"
#include "app/LocalServer.h"
#include "app/ReplyBlockModel.h"
#include "app/ReplyMarkdown.h"
#include "app/MessageListModel.h"
#include "app/RelativeDate.h"
#include "session/ModelManager.h"
#include "session/ConversationStates.h"
#include "session/ReplyGenerator.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file. Comparing the
// result with bytes known not to be empty therefore also proves that the file is there.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a person sees of a reply's blocks (ReplyMarkdown): one line per paragraph, heading, list
// item or table row, each after its indentation (two spaces per level of list or quote), "> " in
// a quote, "#"s for a heading, a line break inside a paragraph as "↵", a thematic break as "---",
// table cells between '|' ("{r}" and "{c}" after a right or centred one); formatted runs are
// marked B(strong) I(emphasis) C(inline code in monospace on its background) L(link to its
// target). A code block shows as a fence with its language, its lines as written, and a fence,
// indented like text.
QString seen(const QList<ReplyBlock>& blocks, const ReplyStyle& style = {})
{
    // Turns a pixel margin back into a nesting level: a margin of twice style.indent rounds to 2
    // and gives four spaces. The style passed in must have the indent the blocks were rendered
    // with, or the levels come out wrong.
    const auto levelOf = [&](qreal pixels) { return QStringLiteral("  ").repeated(qRound(pixels / style.indent)); };
    QStringList lines;
    for (const ReplyBlock& replyBlock : blocks) {
        if (replyBlock.kind == ReplyBlock::Kind::Code) {
            // Only the two fences get the indentation. The code between them stays exactly as the
            // block holds it, so a wrongly kept or stripped leading space shows up in the
            // comparison.
            const QString indent = levelOf(replyBlock.indent);
            lines << indent + QStringLiteral("```") + replyBlock.language + u'\n' + replyBlock.code + u'\n' + indent +
                    QStringLiteral("```");
            continue;
        }
        // The HTML is laid out by Qt's own rich text classes and read back as fragments, so the
        // tests compare what would be displayed and do not depend on how the tags are written.
        QTextDocument document;
        document.setHtml(replyBlock.html);
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            QString out;
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                const QTextCharFormat format = fragment.charFormat();
                QString text = fragment.text();
                // QTextDocument stores a line break inside a block as U+2028, which is replaced
                // here by a visible sign. The '\n' in the result then stands only between lines of
                // output or inside code.
                text.replace(QChar::LineSeparator, QStringLiteral("↵"));
                const bool monospace =
                    format.fontFixedPitch() || format.fontFamilies().toStringList().contains(QStringLiteral("monospace"));
                // The font alone does not count as inline code; the background has to be the
                // style's code colour too. The wrapping order from here on fixes the notation:
                // code is innermost, then emphasis, strong, and the link outermost, so
                // "***both***" reads B(I(both)) whichever tag came first.
                if (monospace && format.background().color() == QColor(style.codeBackground))
                    text = QStringLiteral("C(%1)").arg(text);
                if (format.fontItalic())
                    text = QStringLiteral("I(%1)").arg(text);
                // Header cells of a table are bold as well, which is why they appear as B(Name) in
                // the expected rows though their Markdown has no asterisks.
                if (format.fontWeight() >= QFont::Bold)
                    text = QStringLiteral("B(%1)").arg(text);
                // The two-argument form of arg() fills both places in one pass, so a "%2" inside
                // the link's text is not taken for the place of the target.
                if (format.isAnchor())
                    text = QStringLiteral("L(%1 -> %2)").arg(text, format.anchorHref());
                out += text;
            }
            const QTextBlockFormat format = block.blockFormat();
            // currentTable() is null outside a table. Inside one, each cell holds a block of its
            // own, so the loop reaches the cells one by one and the row has to be put together
            // here.
            if (QTextTable* table = QTextCursor(block).currentTable()) {
                const QTextTableCell cell = table->cellAt(block.position());
                // The alignment mark is added even when the cell has no text, so an empty centred
                // cell reads "{c}". Left alignment gets no mark.
                if (format.alignment() & Qt::AlignRight)
                    out += QStringLiteral("{r}");
                else if (format.alignment() & Qt::AlignHCenter)
                    out += QStringLiteral("{c}");
                // The cell in column 0 opens a new line and the later cells of its row append to
                // that line. This relies on the document's order, row by row from the left;
                // lines.back() needs the first cell to have come before.
                if (cell.column() == 0)
                    lines << levelOf(table->format().leftMargin()) + u'|';
                lines.back() += out + u'|';
                continue;
            }
            // Qt keeps a horizontal rule as a property of an otherwise empty block, so this check
            // has to come before the one that drops empty blocks.
            if (format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
                lines << QStringLiteral("---");
                continue;
            }
            if (out.isEmpty())
                continue;  // the empty block QTextDocument keeps around a table
            // Quotes and lists both show as a left margin, so the margin cannot tell them apart;
            // the text colour of the first fragment does. The sign therefore appears once, however
            // deep the quote is nested.
            const auto first = block.begin();
            const bool quoted = !first.atEnd() && first.fragment().charFormat().foreground().color() == QColor(style.quoteText);
            lines << levelOf(format.leftMargin()) + (quoted ? QStringLiteral("> ") : QString()) +
                    (format.headingLevel() > 0 ? QStringLiteral("#").repeated(format.headingLevel()) + u' ' : QString()) +
                    out;
        }
    }
    return lines.join(u'\n');
}

}  // namespace

using Screen = ContentController::Screen;

// Each test builds its own models and, where it needs files, its own temporary directory, so the
// tests share no state and can run singly or in any order. Functions ending in _data supply the
// rows for the test of the same name.
class LogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:

    // ondrel --serve: the window's own model answers HTTP requests while the window replies too;
    // each waits for the other, and neither changes the other's reply.
    void localServerSharesTheWindowsModel()
    {
        QTemporaryDir directory;
        StoreContext context;
        QVERIFY(context.open(directory.filePath(QStringLiteral("store.sqlite"))));
        ModelManager manager;
        manager.setLocalModelDirectory(QStringLiteral(ONDREL_TINY_MODEL_DIR));
        // The test ends by comparing texts from separate runs for equality, so replies must be
        // repeatable. The HTTP request asks for temperature 0 for the same reason.
        manager.replies().setSampling(0.0f, 1);
        // read conversations kept in memory only (no files in the user's cache)
        manager.replies().setConversationStates(std::make_shared<ConversationStates>(
            ConversationStateCache::defaultBudget(), directory.filePath(QStringLiteral("states")), 0));
        manager.replies().setReplyTokenLimit(40);
        LocalServer server(&manager);
        // Listening without naming a port makes the system choose one. The probe has to be closed
        // again before the server can listen on that number.
        QTcpServer probe;  // a free port
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const int port = probe.serverPort();
        probe.close();
        server.setPort(port);
        // Having a port is not enough for an address: it stays empty until the model has loaded,
        // and is complete once start() has finished.
        QVERIFY(server.address().isEmpty());
        // waitFor() runs an event loop until the coroutine is done, so signals and network traffic
        // are handled meanwhile.
        QCoro::waitFor(manager.start());
        QCOMPARE(manager.loadState().kind(), LoadState::Kind::Ready);
        QCOMPARE(server.address(), QStringLiteral("http://127.0.0.1:%1/v1").arg(port));

        QNetworkAccessManager network;
        // Only posts the request and returns the unfinished reply. Nothing waits here, which is
        // what lets a request be in progress while the window is asked for a reply.
        const auto ask = [&] {
            QNetworkRequest request(QUrl(server.address() + QStringLiteral("/chat/completions")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            const QJsonObject body{
                {QStringLiteral("model"), QStringLiteral("tiny-model")},
                {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                                    {QStringLiteral("content"), QStringLiteral("Hi")}}}},
                {QStringLiteral("max_tokens"), 200},
                {QStringLiteral("temperature"), 0}};
            return network.post(request, QJsonDocument(body).toJson());
        };
        // Waits for a reply if need be and takes the answer's text out of its JSON. An error or a
        // body of another shape gives an empty string, since looking up missing keys yields an
        // undefined value; the check for an empty answer below catches that.
        const auto answerOf = [](QNetworkReply* reply) {
            // The reply may already have finished while another event loop was running. Its signal
            // would not come again, and waiting for it would never end.
            if (!reply->isFinished()) {
                QEventLoop loop;
                QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
                loop.exec();
            }
            const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
            reply->deleteLater();
            return body[QStringLiteral("choices")][0][QStringLiteral("message")][QStringLiteral("content")].toString();
        };
        // Every call uses a new conversation, so the prompt holds no earlier messages and the same
        // "Hello" can be expected to give the same reply. The last message in sorted order is the
        // assistant's.
        const auto windowReply = [&](const QString& title) {
            auto* conversation = new Conversation(title);
            context.insert(conversation);
            QCoro::waitFor(manager.send(QStringLiteral("Hello"), conversation, &context));
            return conversation->sortedMessages().last()->text();
        };

        // The request and the window's reply first run one after the other. These two texts are
        // the measure for the run in which they overlap.
        const QString alone = answerOf(ask());
        QVERIFY(!alone.isEmpty());
        const QString windowAlone = windowReply(QStringLiteral("First"));
        QVERIFY(!windowAlone.isEmpty());
        // both at once: the request is in line while the window's reply runs, or the other way
        QNetworkReply* during = ask();
        // Waiting for the window's reply runs the event loop, and that also carries the request
        // posted just before, so both want the model in the same period.
        const QString windowDuring = windowReply(QStringLiteral("Second"));
        QCOMPARE(answerOf(during), alone);
        QCOMPARE(windowDuring, windowAlone);
    }
    // A reply's Markdown: CommonMark blocks and GitHub tables, inline formatting, and every other
    // character visible as written (the reply's HTML is never read, links open only http, https
    // and mailto addresses).
    void repliesShowTheirMarkdownAndEveryOtherCharacter_data()
    {
        // The first column is the Markdown as a model would write it, the second the result in the
        // notation of seen(). The helper takes QString parameters because the type streamed into a
        // row must match the column's type; a plain literal would not.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, const QString& text, const QString& shown) {
            QTest::newRow(name) << text << shown;
        };
        // inline
        row("template argument", "Please use std::vector<int> here", "Please use std::vector<int> here");
        row("comparison", "a < b && b > c", "a < b && b > c");
        row("tags", "<b>x</b> <script>alert(1)</script>", "<b>x</b> <script>alert(1)</script>");
        // CommonMark would decode these to &, <, A and a no-break space. Here they must stay as
        // typed, so the text has to be escaped once more on its way into HTML.
        row("entities", "&amp; &lt; &#65; &nbsp;", "&amp; &lt; &#65; &nbsp;");
        // A single newline is kept as a visible break, and "\r\n" counts as one break, not two.
        // Only the blank line starts a new paragraph.
        row("line breaks", "Line one.\nLine two.\r\nLine three.\n\nAfter a blank line.",
            "Line one.↵Line two.↵Line three.\nAfter a blank line.");
        // Plain HTML would collapse the four spaces and the tab into one space each.
        row("runs of spaces", "a    b\tc", "a    b\tc");
        row("strong and emphasis", "**bold**, __bold__, *em* and _em_", "B(bold), B(bold), I(em) and I(em)");
        // Formatting is marked per fragment, so bold text with an italic word in it shows as three
        // bold pieces: "a ", "b" with both marks, and " c".
        row("nested", "***both*** and **a *b* c**", "B(I(both)) and B(a )B(I(b))B( c)");
        row("inline code", "use `a<b> **x**` here", "use C(a<b> **x**) here");
        row("double backticks", "``a ` b``", "C(a ` b)");
        row("unclosed markers", "2 * 3 * 4 and **open and snake_case_name", "2 * 3 * 4 and **open and snake_case_name");
        row("escapes", "\\*not em\\* and \\`tick\\`", "*not em* and `tick`");
        row("link", "see [the docs](https://example.org/a?b=1&c=2)",
            "see L(the docs -> https://example.org/a?b=1&c=2)");
        row("autolink", "<https://example.org>", "L(https://example.org -> https://example.org)");
        row("mail autolink", "<someone@example.org>", "L(someone@example.org -> mailto:someone@example.org)");
        row("unsafe link", "[x](javascript:alert(1))", "[x](javascript:alert(1))");
        // A link that is refused still has the formatting of its text applied, while brackets,
        // target and title are written out as they stood.
        row("unsafe link with a title", "[*x*](file:///etc/passwd \"t\")", "[I(x)](file:///etc/passwd \"t\")");
        row("unsafe autolink", "<javascript:alert(1)> and <file:///etc/passwd>",
            "<javascript:alert(1)> and <file:///etc/passwd>");
        // Without a scheme the target is not one of the permitted kinds of address, so it is
        // treated like the refused links above.
        row("relative link", "[a](b.html)", "[a](b.html)");
        row("image never loaded", "![alt *x*](http://e.org/x.png \"t\")", "![alt I(x)](http://e.org/x.png \"t\")");
        // Guards against building the HTML with repeated arg() calls, in which a "%1" from the
        // reply would be replaced as if it were a placeholder.
        row("percent signs", "100% of %1 and %2", "100% of %1 and %2");
        row("brackets in link text", "[a [b] c](http://x)", "L(a [b] c -> http://x)");
        // The inner pair becomes the link, and the brackets and target of the outer one remain
        // visible as text.
        row("link in a link", "[[a](http://x)](http://y)", "[L(a -> http://x)](http://y)");
        // The inner link has no text and so shows nothing; what remains are the outer brackets and
        // their target.
        row("empty link in a link", "[[](http:)](http:)", "[](http:)");
        // The reverse of nested bracket links: the outer link is kept, and the autolink becomes
        // its text together with its angle brackets.
        row("autolink in link text", "[<http://a>](http://b)", "L(<http://a> -> http://b)");
        // The code span is recognised before the brackets, so the "]" between the backticks does
        // not end the link's text.
        row("code in link text", "[`]`](http://x)", "L(C(]) -> http://x)");
        row("emphasis around a link", "*see [docs](http://x)*", "I(see )L(I(docs) -> http://x)");
        row("unclosed brackets", "[[[a] [b](c) [d](", "[[[a] [b](c) [d](");
        // md4c opens this emphasis and never closes it: the paragraph's end does
        row("emphasis left open by the parser", "*a [[](h**)](x:)\n\nnext", "I(a [[](h**)](x:))\nnext");
        // The definition itself leaves no line in the output, only the link that uses it.
        row("reference link", "[docs][1]\n\n[1]: https://example.org", "L(docs -> https://example.org)");
        row("tildes are text", "about ~5 to ~10 min, ~~no~~", "about ~5 to ~10 min, ~~no~~");
        row("hard breaks", "two spaces  \nbackslash\\\nend", "two spaces↵backslash↵end");
        // blocks
        row("blocks", "# Heading?\n- item\n> quote\n1. one", "# Heading?\n  •\titem\n  > quote\n  1.\tone");
        row("headings", "# One\n## Two *em*\n###### Six\nSetext\n===", "# One\n## Two I(em)\n###### Six\n# Setext");
        row("html block", "<div>\n<b>x</b>\n</div>\n\n<!-- note -->", "<div>↵<b>x</b>↵</div>\n<!-- note -->");
        // The marker changes with depth, and the third sign serves for deeper levels too. "lazy"
        // has no indentation but still belongs to the item "four", as a further line of its
        // paragraph.
        row("nested bullets", "- one\n  - two\n    - three\n- four\nlazy",
            "  •\tone\n    ◦\ttwo\n      ▪\tthree\n  •\tfour↵lazy");
        // Numbering starts from the number written, here 3. The second paragraph of an item has
        // the item's indentation but no marker.
        row("numbered from three, loose", "3. three\n4. four\n\n   more of four\n\nafter",
            "  3.\tthree\n  4.\tfour\n  more of four\nafter");
        row("parenthesis numbers", "1) a\n2) b", "  1)\ta\n  2)\tb");
        // An item without text still shows its marker. In "- - inner" the outer item has nothing
        // but another list in it, so its marker stands alone on a line above the inner one.
        row("empty item and nested first", "- \n- - inner", "  •\t\n  •\t\n    ◦\tinner");
        row("task list is text", "- [ ] todo\n- [x] done", "  •\t[ ] todo\n  •\t[x] done");
        row("quotes", "> quoted *text*\n> second line\n>\n> > nested", "  > quoted I(text)↵second line\n    > nested");
        // The blank line before "---" matters: without it "above" would become a heading, as
        // "Setext" does over its "===". A rule of asterisks needs no blank line.
        row("thematic break", "above\n\n---\n\nbelow\n***", "above\n---\nbelow\n---");
        // The last row has two cells for three columns. The missing one is filled in empty and
        // keeps its column's centring, which gives the final "{c}".
        row("table", "| Name | Qty | Mid |\n|:-----|----:|:---:|\n| *a* | 1 | x |\n| <b> | 2 |",
            "|B(Name)|B(Qty){r}|B(Mid){c}|\n|I(a)|1{r}|x{c}|\n|<b>|2{r}|{c}|");
        row("table needs its delimiter row", "| a | b |\n| c | d |", "| a | b |↵| c | d |");
        // code blocks
        row("fence with language", "Run:\n```python\nprint(\"<b>hi</b>\")\n\tindented  \n```\nDone.",
            "Run:\n```python\nprint(\"<b>hi</b>\")\n\tindented  \n```\nDone.");
        // The blank line before the closing fence belongs to the code: the block holds "a  b" and
        // one newline, and seen() adds another before its own fence.
        row("fence without language", "```\na  b\n\n```", "```\na  b\n\n```");
        row("tabs in code stay tabs", "```make\nall:\n\tcc -o a a.c\n \t\techo  \"two\"\n```",
            "```make\nall:\n\tcc -o a a.c\n \t\techo  \"two\"\n```");
        // The two columns that belong to the list item are removed and the tab after them stays,
        // so the code begins with a tab.
        row("tabs in code in a list", "- x\n\n  ```\n  \tgo\n  ```", "  •\tx\n  ```\n\tgo\n  ```");
        row("tilde fence with info words", "~~~ js extra words\nx\n~~~", "```js extra words\nx\n```");
        // seen() writes every fence with three backticks, so the outer fence of four appears
        // shorter here. What counts is that the inner fences arrive as code.
        row("longer fence holds a shorter one", "````md\n```\ninner\n```\n````", "```md\n```\ninner\n```\n```");
        // Exactly four columns are removed: of the six spaces before "more", two remain.
        row("indented code", "text\n\n    code line\n      more", "text\n```\ncode line\n  more\n```");
        // While a reply is streaming, its last fence is often still open. Everything after it
        // counts as code up to the end of the text.
        row("unclosed fence", "Here:\n```cpp\nint main() {\n    return", "Here:\n```cpp\nint main() {\n    return\n```");
        row("code in numbered steps", "1. Install:\n   ```sh\n   pip install x\n   ```\n2. Run it",
            "  1.\tInstall:\n  ```sh\npip install x\n  ```\n  2.\tRun it");
        // A code block in a quote carries only its indentation, so no "> " is expected here.
        row("code in a quote", "> ```\n> x\n> ```", "  ```\nx\n  ```");
    }
    // Neither call names a style, so both sides work with the default one. seen() recognises code,
    // quotes and levels by that style's colours and indent.
    void repliesShowTheirMarkdownAndEveryOtherCharacter()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(seen(ReplyMarkdown::blocks(text)), shown);
    }

    // However deep brackets nest, the innermost is the link and the others stay text: a link
    // holds no link. 17,000 levels (about 200,000 characters) once overflowed the stack.
    void deeplyNestedLinksAreOneLink()
    {
        const int depth = 17'000;
        // Each level adds one character before the "a" and eleven after it, so the text is 17,000
        // × 12 + 1 = 204,001 characters long.
        const QString text = QStringLiteral("[").repeated(depth) + u'a' + QStringLiteral("](http://x)").repeated(depth);
        const QList<ReplyBlock> blocks = ReplyMarkdown::blocks(text);
        QCOMPARE(blocks.size(), 1);
        // Counted in the HTML itself, because further anchors without any text would leave no
        // fragment for seen() to show.
        QCOMPARE(blocks[0].html.count(QStringLiteral("<a ")), 1);
        QCOMPARE(seen(blocks),
                 QStringLiteral("[").repeated(depth - 1) + QStringLiteral("L(a -> http://x)") +
                     QStringLiteral("](http://x)").repeated(depth - 1));
    }

    // Quotes and lists nest as deep as the text asks, but are indented no further than eight
    // levels, so the text keeps a readable width.
    void deeplyNestedQuotesAndListsStayReadable()
    {
        const ReplyStyle style;
        // The 100,000 levels end up as eight, which is sixteen spaces in this notation.
        QCOMPARE(seen(ReplyMarkdown::blocks(QStringLiteral(">").repeated(100'000) + QStringLiteral(" a"))),
                 QStringLiteral("  ").repeated(8) + QStringLiteral("> a"));
        // Every "- " opens a list inside the item before it. That makes 2,000 lines, all but the
        // last holding only a marker, and the last must have stopped at the same eight levels.
        const QStringList items = seen(ReplyMarkdown::blocks(QStringLiteral("- ").repeated(2'000) + u'a')).split(u'\n');
        QCOMPARE(items.size(), 2'000);
        QCOMPARE(items.last(), QStringLiteral("  ").repeated(8) + QStringLiteral("▪\ta"));
    }

    // A reply streams token by token: the rows of the blocks above the one growing are not touched
    // (their items keep their selection), the growing one is told of its new text, a fence that
    // opens adds a code row that shows the code so far, and "Copy" gives the code as written.
    void replyBlocksChangeOnlyWhereTheReplyGrew()
    {
        ReplyBlockModel model;
        // The tester checks the model's signals and indexes against Qt's rules at each change and
        // reports a breach as a failure of this test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        const QString reply = QStringLiteral("Intro **bold**.\n\n```sh\necho \"<b>\"\t x  \n```\nAfter the code");
        const auto isCode = [&](int row) { return model.data(model.index(row), ReplyBlockModel::IsCodeRole).toBool(); };
        const auto codeOf = [&](int row) { return model.data(model.index(row), ReplyBlockModel::CodeRole).toString(); };

        model.setMarkdown(reply.left(reply.indexOf(u'`')));
        QCOMPARE(model.rowCount(), 1);
        // Kept to show later that the first row's HTML is still the same after the code and the
        // closing text have arrived.
        const QString introHtml = model.data(model.index(0), ReplyBlockModel::HtmlRole).toString();
        changed.clear();
        inserted.clear();

        model.setMarkdown(reply.left(reply.indexOf(QStringLiteral("echo")) + 4));  // "```sh\necho", unclosed
        QCOMPARE(model.rowCount(), 2);
        QVERIFY(isCode(1));
        QCOMPARE(codeOf(1), QStringLiteral("echo"));
        QCOMPARE(model.data(model.index(1), ReplyBlockModel::LanguageRole).toString(), QStringLiteral("sh"));
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(changed.size(), 0);  // the intro did not change

        // Ends at "Aft": the fence is now closed and the paragraph behind it has become the third
        // row, so the steps that follow only make an existing row grow.
        model.setMarkdown(reply.left(reply.indexOf(QStringLiteral("After")) + 3));
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(codeOf(1), QStringLiteral("echo \"<b>\"\t x  "));
        QCOMPARE(model.data(model.index(0), ReplyBlockModel::HtmlRole).toString(), introHtml);
        changed.clear();
        inserted.clear();
        // Runs from "Afte" to "After the code", eleven steps. Two of them add only a space at the
        // end, which Markdown drops, so nine changes are expected.
        for (qsizetype end = reply.indexOf(QStringLiteral("After")) + 4; end <= reply.size(); ++end)
            model.setMarkdown(reply.left(end));
        // "er the code" one character at a time: a trailing space changes nothing shown
        QCOMPARE(changed.size(), 9);
        for (const QList<QVariant>& change : std::as_const(changed)) {
            QCOMPARE(change[0].toModelIndex().row(), 2);
            QCOMPARE(change[1].toModelIndex().row(), 2);
        }
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(removed.size(), 0);

        // The copy must include the tab and the two spaces at the end of the line, which rendering
        // as text could lose.
        model.copyCode(1);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("echo \"<b>\"\t x  "));

        // A paragraph turned into a code block is a new row, not a text row given code.
        model.setMarkdown(QStringLiteral("plain"));
        model.setMarkdown(QStringLiteral("    plain"));
        QCOMPARE(model.rowCount(), 1);
        QVERIFY(isCode(0));
    }

    // Covers each kind of load state. The screen for a store that did not open is absent because
    // it depends on the store and not on the model; the next test reaches it through a controller.
    void routingFollowsTheLoadState_data()
    {
        QTest::addColumn<LoadState>("state");
        QTest::addColumn<Screen>("screen");
        QTest::newRow("notLoaded") << LoadState::notLoaded() << Screen::Loading;
        QTest::newRow("loading") << LoadState::loading(0.25, QStringLiteral("Downloading: 500 / 2000 MB"))
                                 << Screen::Loading;
        QTest::newRow("awaitingConsent") << LoadState::awaitingConsent() << Screen::FirstLaunch;
        QTest::newRow("ready") << LoadState::ready() << Screen::Conversations;
        QTest::newRow("error") << LoadState::error(QStringLiteral("Repository not available locally"))
                               << Screen::DownloadError;
    }
    void routingFollowsTheLoadState()
    {
        QFETCH(LoadState, state);
        QFETCH(Screen, screen);
        QCOMPARE(ContentController::screenFor(state), screen);
    }

    void aStoreThatDidNotOpenIsTheScreen()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("broken.sqlite"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();

        StoreContext context;
        QVERIFY(!context.open(path));
        ContentController controller;
        controller.setContext(&context);
        QCOMPARE(controller.screen(), Screen::StoreError);
        QVERIFY(!controller.storeError().isEmpty());
        // With no usable store, starting must not set the model loading: the state stays as it was
        // at construction.
        controller.start();
        QCOMPARE(controller.manager()->loadState(), LoadState::notLoaded());
        // The failed opening must leave the file alone; a store created in its place would have
        // another size.
        QCOMPARE(QFileInfo(path).size(), 4096);
    }

    // A damaged store's screen offers two ways on, and neither writes to the file: reading it, or
    // keeping it aside and starting a new store.
    void aDamagedStoreCanBeReadOrSetAside()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("damaged.sqlite"));
        {
            StoreContext context;
            QVERIFY(context.open(path));
            auto* conversation = new Conversation(QStringLiteral("kept"));
            context.insert(conversation);
            conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("lost"), QDateTime()));
            QVERIFY(context.save());
        }
        // Done after the block above has ended, so that the context which wrote the store no
        // longer exists. Only the message table is damaged, which is why the conversation can
        // still be counted when the store is opened for reading.
        QVERIFY(damageTable(path, "chat_message"));
        const QByteArray bytes = contents(path);

        // The order matters: reading leaves the damaged file in its place for the second pass,
        // whereas setting it aside takes it away from this path.
        for (const bool readOnly : {true, false}) {
            StoreContext context;
            QVERIFY(!context.open(path));
            ContentController controller;
            // A local folder keeps the controller from asking for consent or downloading, and as
            // it does not exist, loading ends in an error soon after it begins.
            controller.setLocalModelDirectory(directory.filePath(QStringLiteral("no-model")));
            controller.setContext(&context);
            QCOMPARE(controller.screen(), Screen::StoreError);
            QVERIFY(controller.storeDamaged());
            QVERIFY(controller.storeNotice().isEmpty());
            if (readOnly) {
                controller.openDamagedStoreReadOnly();
                QVERIFY(context.isReadOnly());
                QCOMPARE(context.conversations()->count(), 1);
                QCOMPARE(contents(path), bytes);
            } else {
                controller.setDamagedStoreAside();
                QVERIFY(context.isOpen() && !context.isReadOnly());
                QCOMPARE(context.conversations()->count(), 0);
                // The file is compared in full under its new name, which shows that it was kept
                // byte for byte.
                QCOMPARE(contents(context.setAsidePath()), bytes);
                QVERIFY(controller.storeNotice().contains(context.setAsidePath()));
            }
            QVERIFY(controller.screen() != Screen::StoreError);
            QVERIFY(!controller.storeDamaged());
            QVERIFY(!controller.storeNotice().isEmpty());
            // The app goes on: the model starts loading (from a folder that is not there).
            QTRY_COMPARE(controller.manager()->loadState().kind(), LoadState::Kind::Error);
        }
    }

    void relativeDates_data()
    {
        QTest::addColumn<qint64>("offsetSeconds");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        // Negative offsets lie in the past. The locale comes last so that it can be left out for
        // English.
        const auto row = [](const char* name, qint64 offsetSeconds, const QString& text,
                            const QString& locale = QStringLiteral("en_US")) {
            QTest::newRow(name) << offsetSeconds << locale << text;
        };
        row("now", 0, QStringLiteral("now"));
        row("seconds", -30, QStringLiteral("30 seconds ago"));
        // Units are cut off, not rounded up: 61 seconds are one minute, and the 7,205 seconds of
        // the next row are two hours.
        row("one minute", -61, QStringLiteral("1 minute ago"));
        row("hours", -2 * 3600 - 5, QStringLiteral("2 hours ago"));
        // Counted from noon on 10 March, 26 hours back is ten in the morning on 9 March, the day
        // before.
        row("yesterday", -26 * 3600, QStringLiteral("yesterday"));
        row("days", -3 * 86400, QStringLiteral("3 days ago"));
        row("last week", -8 * 86400, QStringLiteral("last week"));
        row("months", -65 * 86400, QStringLiteral("2 months ago"));
        row("last year", -400 * 86400, QStringLiteral("last year"));
        row("a second ahead", 1, QStringLiteral("now"));
        // A date ahead of the present, as after a change of the clock, must never read as
        // something to come, so even a day ahead gives "now".
        row("a day ahead", 26 * 3600, QStringLiteral("now"));
        row("yesterday in German", -26 * 3600, QStringLiteral("gestern"), QStringLiteral("de_DE"));
    }
    void relativeDates()
    {
        QFETCH(qint64, offsetSeconds);
        QFETCH(QString, locale);
        QFETCH(QString, text);
        // The present is passed in as a fixed moment, so the results do not depend on the day or
        // the time zone in which the test runs.
        const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);
        QCOMPARE(RelativeDate::format(now.addSecs(offsetSeconds), now, locale), text);
    }

    void messageRowsFollowTheConversation()
    {
        QTemporaryDir directory;
        StoreContext context;
        QVERIFY(context.open(directory.filePath(QStringLiteral("store.sqlite"))));
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context.insert(conversation);

        ModelManager manager;
        MessageListModel rows;
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.setManager(&manager);
        rows.setConversation(conversation);
        QCOMPARE(rows.rowCount(), 0);

        const QDateTime start = QDateTime::currentDateTimeUtc();
        // Attached out of order: rows follow the timestamps.
        conversation->appendMessage(new ChatMessage(MessageRole::Assistant, QString(), start.addSecs(2)));
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("*hi*"), start.addSecs(1)));
        QCOMPARE(rows.rowCount(), 2);
        const auto text = [&](int row) {
            return rows.data(rows.index(row), MessageListModel::BubbleTextRole).toString();
        };
        const auto author = [&](int row) {
            return rows.data(rows.index(row), MessageListModel::AuthorRole).value<MessageRole>();
        };
        QCOMPARE(author(0), MessageRole::User);
        // A user's message is shown as typed, asterisks included.
        QCOMPARE(text(0), QStringLiteral("*hi*"));
        QCOMPARE(author(1), MessageRole::Assistant);
        // The stored text is empty and no reply is being generated, so the row shows a substitute
        // where the bubble would otherwise be blank.
        QCOMPARE(text(1), QStringLiteral("No reply"));

        // A newer message is inserted as a row; the earlier rows stay.
        QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("again"), start.addSecs(3)));
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(reset.count(), 0);

        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        // The text is changed on the message itself and not through the model, so this checks that
        // the model listens to its messages. One change must cause one signal, for that row alone.
        conversation->sortedMessages().at(1)->setText(QStringLiteral("Stored reply"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(text(1), QStringLiteral("Stored reply"));

        // Only the newest message, when it is the assistant's, is the reply that can be
        // regenerated; a reply appended takes that over from the row before it.
        const auto newest = [&](int row) {
            return rows.data(rows.index(row), MessageListModel::NewestReplyRole).toBool();
        };
        // The newest message is the user's "again", so the reply in row 1 does not qualify even
        // though it is the latest from the assistant.
        QCOMPARE(QList<bool>({newest(0), newest(1), newest(2)}), QList<bool>({false, false, false}));
        changed.clear();
        conversation->appendMessage(new ChatMessage(MessageRole::Assistant, QStringLiteral("reply"), start.addSecs(4)));
        QCOMPARE(QList<bool>({newest(1), newest(2), newest(3)}), QList<bool>({false, false, true}));
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("more"), start.addSecs(5)));
        QVERIFY(!newest(3));
        QVERIFY(!newest(4));
        bool told = false;
        // A view reads a role again only when the model announces it, so a correct answer from
        // data() is not enough. Row 3 has to be named in a signal whose list of roles, the third
        // argument, includes this one.
        for (const QList<QVariant>& change : std::as_const(changed))
            told |= change.at(0).toModelIndex().row() == 3 &&
                change.at(2).value<QList<int>>().contains(MessageListModel::NewestReplyRole);
        QVERIFY2(told, "the row that stopped being the newest reply was not told");
    }
};

// This form of main creates an application object for the graphical classes, which the clipboard
// and the text documents with their fonts need.
QTEST_MAIN(LogicTest)
#include "tst_logic.moc"
