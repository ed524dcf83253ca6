#pragma once

#include <QPointer>

class ModelManager;

// The progress callback of one load attempt. Callable from any thread, any
// number of times: each report becomes one update of the manager's loadState
// on the GUI thread. The report holds the manager only weakly, so a report for
// a manager that is gone is dropped, and one that runs after its attempt ended
// never replaces the outcome.
class LoadProgressReporter
{
public:
    // Create on the GUI thread.
    LoadProgressReporter(ModelManager* manager, quint64 attempt);

    void operator()(double completedBytes, double totalBytes, double fraction) const;

private:
    QPointer<ModelManager> m_manager;
    quint64 m_attempt;
};
