#pragma once

#include "session/LoadState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <ostream>

// Readable strings in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Readable LoadState values in test failures.
inline void PrintTo(const LoadState& state, std::ostream* out)
{
    *out << state.kindName().toStdString();
    if (state.isLoading())
        *out << "(" << state.progress() << ", \"" << state.label().toStdString() << "\")";
    else if (state.isError())
        *out << "(\"" << state.error().toStdString() << "\")";
}

// Runs the event loop until `done` holds or the time is up; returns `done()`.
inline bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}
