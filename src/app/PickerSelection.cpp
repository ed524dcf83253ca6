/*
 * Keeps the chosen rows sorted, without duplicates or folders. Clicks, clear() and reset() all
 * hand the rows they want to choose(), which filters and orders them and emits rowsChanged only on
 * a real change.
 */
#include "app/PickerSelection.h"

#include <algorithm>

namespace {

int roleNamed(const QAbstractItemModel& model, const QByteArray& name)
{
    return model.roleNames().key(name, -1);
}

}  // namespace

PickerSelection::PickerSelection(QObject* parent)
    : QObject(parent)
{ }

void PickerSelection::setModel(QAbstractItemModel* model)
{
    if (m_model == model)
        return;
    m_model = model;
    // Row numbers belong to the old model, so they and the anchor are dropped before modelChanged
    // is emitted.
    reset();
    Q_EMIT modelChanged();
}

bool PickerSelection::isFile(int row) const
{
    if (!m_model || row < 0 || row >= m_model->rowCount())
        return false;
    return !m_model->index(row, 0).data(roleNamed(*m_model, "fileIsDir")).toBool();
}

QUrl PickerSelection::url(int row) const
{
    // Checks nothing itself: callers pass rows that isFile() has accepted.
    return m_model->index(row, 0).data(roleNamed(*m_model, "fileUrl")).toUrl();
}

void PickerSelection::choose(QList<int> rows)
{
    rows.removeIf([this](int row) { return !isFile(row); });
    std::sort(rows.begin(), rows.end());
    // std::unique drops only adjacent repeats, hence the sort first: 4, 2, 4 becomes 2, 4.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows == m_rows)
        return;
    m_rows = rows;
    Q_EMIT rowsChanged();
}

void PickerSelection::click(int row, int modifiers)
{
    if (modifiers & Qt::ControlModifier) {
        QList<int> rows = m_rows;
        if (!rows.removeOne(row))
            rows.append(row);
        choose(rows);
        m_anchor = row;
    } else if ((modifiers & Qt::ShiftModifier) && m_anchor >= 0) {
        QList<int> rows;
        // Works in both directions and leaves the anchor: with anchor 5, Shift+click on 2 gives 2
        // to 5, then on 7 gives 5 to 7.
        for (int r = std::min(m_anchor, row); r <= std::max(m_anchor, row); ++r)
            rows.append(r);
        choose(rows);
    } else {
        choose({row});
        m_anchor = row;
    }
}

void PickerSelection::clear()
{
    choose({});
}

void PickerSelection::reset()
{
    choose({});
    m_anchor = -1;
}

QVariantList PickerSelection::chosenUrls(int currentRow) const
{
    QVariantList urls;
    for (const int row : m_rows)
        urls.append(url(row));
    if (urls.isEmpty() && isFile(currentRow))
        urls.append(url(currentRow));
    return urls;
}
