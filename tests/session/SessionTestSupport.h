/*
 * Overloads of gtest's printing hook: a QString appears in quotes, a LoadState as its kind name
 * followed by progress and label, or by the error text.
 */
#pragma once

#include "EventLoop.h"
#include "session/LoadState.h"

#include <QString>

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
    // Other kinds print the name alone.
    if (state.isLoading())
        *out << "(" << state.progress() << ", \"" << state.label().toStdString() << "\")";
    else if (state.isError())
        *out << "(\"" << state.error().toStdString() << "\")";
}
