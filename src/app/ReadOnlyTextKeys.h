#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

// Lets the window's shortcuts through a selectable, read-only text (a message bubble's). Qt's
// text item claims every key with a character before the window's shortcuts see it, so with a
// bubble's text selected Ctrl+N or Ctrl+F did nothing. The text keeps only the keys it acts on
// (copy, select all, moving the selection); every other key with Ctrl, Alt or Meta goes to the
// shortcuts.
class ReadOnlyTextKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)

public:
    explicit ReadOnlyTextKeys(QObject* parent = nullptr);

    QQuickItem* target() const { return m_target; }
    void setTarget(QQuickItem* target);

    // Whether the text keeps a shortcut-override key press for itself.
    static bool keepsForText(const QKeyEvent& event);

Q_SIGNALS:
    void targetChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickItem> m_target;
};
