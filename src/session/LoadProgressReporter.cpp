/*
 * Carries download and conversion progress from the calling thread to the loader on the GUI
 * thread. Both calls queue a lambda on the application object and return without waiting; the
 * lambda holds copies of the figures and the attempt number, so nothing refers back to the
 * reporter.
 */
#include "session/LoadProgressReporter.h"

#include "session/ModelLoader.h"

#include <QCoreApplication>
#include <QMetaObject>

LoadProgressReporter::LoadProgressReporter(ModelLoader* loader, quint64 attempt)
    : m_loader(loader)
    , m_attempt(attempt)
{ }

void LoadProgressReporter::operator()(double completedBytes, double totalBytes, double fraction) const
{
    // Without an application object there is no event loop to deliver to, so the report is
    // dropped.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // The QPointer is only dereferenced on the GUI thread, where the loader lives.
    QMetaObject::invokeMethod(
        application,
        [loader = m_loader, attempt = m_attempt, completedBytes, totalBytes, fraction] {
            if (loader)
                loader->applyProgress(attempt, completedBytes, totalBytes, fraction);
        },
        Qt::QueuedConnection);
}

void LoadProgressReporter::converting(double fraction) const
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [loader = m_loader, attempt = m_attempt, fraction] {
            // Checked when the queued call runs, because the loader may have been destroyed since
            // it was posted.
            if (loader)
                loader->applyConversionProgress(attempt, fraction);
        },
        Qt::QueuedConnection);
}
