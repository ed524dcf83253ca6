#pragma once

#include <QPointer>

class ModelLoader;

// The progress callback of one load attempt. Callable from any thread, any
// number of times: each report becomes one update of the loader's state on the
// GUI thread. The report holds the loader only weakly, so a report for a
// loader that is gone is dropped, and one that runs after its attempt ended
// never replaces the outcome.
class LoadProgressReporter {
public:
    // Create on the GUI thread.
    LoadProgressReporter(ModelLoader* loader, quint64 attempt);

    // A download report: "Downloading: ..." and the fraction.
    void operator()(double completedBytes, double totalBytes, double fraction) const;
    // A report of the 4-bit conversion: "Converting the model to 4 bits..." and the fraction.
    void converting(double fraction) const;

private:
    QPointer<ModelLoader> m_loader;
    quint64 m_attempt;
};
