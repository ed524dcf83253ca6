#pragma once

#include <QString>

// Prints the part of a growing text not printed yet. A trailing replacement
// character may be half of a character whose remaining tokens are still to
// come, so it is held back.
class StreamPrinter {
public:
    void show(const QString& text);

    QString printed() const { return m_printed; }

    // Prints what `reply`, the finished reply, holds beyond what was printed, then `end`.
    void finish(const QString& reply, const QString& end) const;

private:
    QString m_printed;
};
