#pragma once

#include <QAbstractItemModel>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The PDF picker's chosen files: rows of its folder list (a FolderListModel, read through its
// "fileIsDir" and "fileUrl" roles), changed by clicks as file lists do. A plain click chooses its
// row alone, Ctrl+click adds or drops one row, and Shift+click chooses the rows from the last row
// clicked without Shift (the anchor) to this one. Folders are never chosen; clicking one still
// moves the anchor.
class PickerSelection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel* model READ model WRITE setModel NOTIFY modelChanged)
    // The chosen rows, ascending.
    Q_PROPERTY(QList<int> rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(int count READ count NOTIFY rowsChanged)

public:
    explicit PickerSelection(QObject* parent = nullptr);

    QAbstractItemModel* model() const { return m_model; }
    void setModel(QAbstractItemModel* model);
    QList<int> rows() const { return m_rows; }
    int count() const { return int(m_rows.size()); }

    // A click on `row` with these keyboard modifiers (Qt::KeyboardModifiers as QML passes them).
    Q_INVOKABLE void click(int row, int modifiers);
    // Chooses nothing; the anchor stays.
    Q_INVOKABLE void clear();
    // Chooses nothing and forgets the anchor: for another folder.
    Q_INVOKABLE void reset();
    // The URLs to attach, in row order: the chosen files, or else the file at `currentRow`
    // (none for a folder or -1).
    Q_INVOKABLE QVariantList chosenUrls(int currentRow) const;

Q_SIGNALS:
    void modelChanged();
    void rowsChanged();

private:
    bool isFile(int row) const;
    QUrl url(int row) const;
    // Chooses the files among `rows`.
    void choose(QList<int> rows);

    QPointer<QAbstractItemModel> m_model;
    QList<int> m_rows;
    int m_anchor = -1;
};
