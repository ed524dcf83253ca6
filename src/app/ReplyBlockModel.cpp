#include "app/ReplyBlockModel.h"

#include <QClipboard>
#include <QGuiApplication>

ReplyBlockModel::ReplyBlockModel(QObject* parent)
    : QAbstractListModel(parent)
{ }

void ReplyBlockModel::setMarkdown(const QString& markdown)
{
    if (markdown == m_markdown)
        return;
    m_markdown = markdown;
    update();
    Q_EMIT markdownChanged();
}

void ReplyBlockModel::setIndent(int indent)
{
    if (indent == m_style.indent || indent < 0)
        return;
    m_style.indent = indent;
    update();
    Q_EMIT styleChanged();
}

// The rich text takes each colour as #rrggbb: the bubble gives them opaque, tinted over its background.
void ReplyBlockModel::setColor(QString& name, const QColor& color)
{
    const QString given = color.name(QColor::HexRgb);
    if (given == name)
        return;
    name = given;
    update();
    Q_EMIT styleChanged();
}

void ReplyBlockModel::copyCode(int row) const
{
    if (row >= 0 && row < m_blocks.size() && m_blocks[row].kind == ReplyBlock::Kind::Code)
        QGuiApplication::clipboard()->setText(m_blocks[row].code);
}

void ReplyBlockModel::classBegin()
{
    m_complete = false;
}

void ReplyBlockModel::componentComplete()
{
    m_complete = true;
    update();
}

// The rows before the first that changed stay as they are; a row that keeps its kind is told
// of its new contents; from the first row whose kind changed on, the rows are made again.
void ReplyBlockModel::update()
{
    if (!m_complete)
        return;
    const QList<ReplyBlock> blocks = ReplyMarkdown::blocks(m_markdown, m_style);
    const qsizetype common = std::min(blocks.size(), m_blocks.size());
    qsizetype same = 0;  // rows of the same kind at the start
    while (same < common && blocks[same].kind == m_blocks[same].kind)
        ++same;
    for (qsizetype row = 0; row < same; ++row) {
        if (blocks[row] == m_blocks[row])
            continue;
        m_blocks[row] = blocks[row];
        Q_EMIT dataChanged(index(int(row)), index(int(row)));
    }
    if (m_blocks.size() > same) {
        beginRemoveRows({}, int(same), int(m_blocks.size() - 1));
        m_blocks.resize(same);
        endRemoveRows();
    }
    if (blocks.size() > same) {
        beginInsertRows({}, int(same), int(blocks.size() - 1));
        m_blocks.append(blocks.mid(same));
        endInsertRows();
    }
}

int ReplyBlockModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant ReplyBlockModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ReplyBlock& block = m_blocks[index.row()];
    switch (role) {
    case IsCodeRole:
        return block.kind == ReplyBlock::Kind::Code;
    case HtmlRole:
        return block.html;
    case CodeRole:
        return block.code;
    case LanguageRole:
        return block.language;
    case IndentRole:
        return block.indent;
    default:
        return {};
    }
}

QHash<int, QByteArray> ReplyBlockModel::roleNames() const
{
    return {{IsCodeRole, "isCode"},
            {HtmlRole, "html"},
            {CodeRole, "code"},
            {LanguageRole, "language"},
            {IndentRole, "indent"}};
}
