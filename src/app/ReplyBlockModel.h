#pragma once

#include "app/ReplyMarkdown.h"

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

// The blocks of one reply (ReplyMarkdown.h) as the rows of its bubble: a run of prose as rich
// text, or a code block. While a reply streams its Markdown is read again at every token, and
// only the rows that changed are told: a block above the one growing keeps its item, and the
// text selected in it.
class ReplyBlockModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    Q_PROPERTY(int indent READ indent WRITE setIndent NOTIFY styleChanged)
    Q_PROPERTY(QColor codeBackground READ codeBackground WRITE setCodeBackground NOTIFY styleChanged)
    Q_PROPERTY(QColor quoteText READ quoteText WRITE setQuoteText NOTIFY styleChanged)
    Q_PROPERTY(QColor tableBorder READ tableBorder WRITE setTableBorder NOTIFY styleChanged)

public:
    enum Role {
        IsCodeRole = Qt::UserRole + 1,  // "isCode": bool
        HtmlRole,  // "html": a text block's rich text
        CodeRole,  // "code": a code block's text as written
        LanguageRole,  // "language": what follows a code block's opening fence
        IndentRole,  // "indent": a code block's pixels from the left
    };

    explicit ReplyBlockModel(QObject* parent = nullptr);

    QString markdown() const { return m_markdown; }
    void setMarkdown(const QString& markdown);
    int indent() const { return m_style.indent; }
    void setIndent(int indent);
    QColor codeBackground() const { return QColor(m_style.codeBackground); }
    void setCodeBackground(const QColor& color) { setColor(m_style.codeBackground, color); }
    QColor quoteText() const { return QColor(m_style.quoteText); }
    void setQuoteText(const QColor& color) { setColor(m_style.quoteText, color); }
    QColor tableBorder() const { return QColor(m_style.tableBorder); }
    void setTableBorder(const QColor& color) { setColor(m_style.tableBorder, color); }

    // Puts a code block's text on the clipboard, exactly as written.
    Q_INVOKABLE void copyCode(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    void classBegin() override;
    void componentComplete() override;

Q_SIGNALS:
    void markdownChanged();
    void styleChanged();

private:
    void setColor(QString& name, const QColor& color);
    void update();

    QString m_markdown;
    ReplyStyle m_style;
    QList<ReplyBlock> m_blocks;
    bool m_complete = true;  // false while QML sets the first properties
};
