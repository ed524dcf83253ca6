/*
 * Watches the events of one target item. When a ShortcutOverride arrives for a key the text has no
 * use for, the filter ignores the event and stops it there, so the item cannot claim the key and
 * Qt goes on to its shortcuts.
 */
#include "app/ReadOnlyTextKeys.h"

#include <QKeyEvent>

ReadOnlyTextKeys::ReadOnlyTextKeys(QObject* parent)
    : QObject(parent)
{ }

void ReadOnlyTextKeys::setTarget(QQuickItem* target)
{
    if (m_target == target)
        return;
    if (m_target)
        m_target->removeEventFilter(this);
    m_target = target;
    if (m_target)
        m_target->installEventFilter(this);
    Q_EMIT targetChanged();
}

bool ReadOnlyTextKeys::keepsForText(const QKeyEvent& event)
{
    if (event.matches(QKeySequence::Copy) || event.matches(QKeySequence::SelectAll))
        return true;
    switch (event.key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: return true;
    default: break;
    }
    // Keys alone or with Shift stay with the text; Ctrl+N is let go, while Ctrl+Left was already
    // kept by the switch.
    return !(event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

bool ReadOnlyTextKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_target && event->type() == QEvent::ShortcutOverride &&
        !keepsForText(*static_cast<QKeyEvent*>(event))) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
