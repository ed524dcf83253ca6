#include "session/LoadProgressReporter.h"

#include "session/ModelManager.h"

#include <QCoreApplication>
#include <QMetaObject>

LoadProgressReporter::LoadProgressReporter(ModelManager* manager, quint64 attempt)
    : m_manager(manager)
    , m_attempt(attempt)
{
}

void LoadProgressReporter::operator()(double completedBytes, double totalBytes, double fraction) const
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // The QPointer is only dereferenced on the GUI thread, where the manager lives.
    QMetaObject::invokeMethod(
        application,
        [manager = m_manager, attempt = m_attempt, completedBytes, totalBytes, fraction] {
            if (manager)
                manager->applyProgress(attempt, completedBytes, totalBytes, fraction);
        },
        Qt::QueuedConnection);
}
