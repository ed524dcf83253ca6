#pragma once

#include <QString>

#include <vector>

// The content the kill-test writer gives its n-th conversation, shared with the test that checks it.
namespace KillWriterRecords {

inline constexpr int messagesPerConversation = 3;
inline constexpr int chunksPerDocument = 4;
inline constexpr int dimension = 64;

inline QString title(qint64 n)
{
    return QStringLiteral("Chat %1").arg(n);
}

inline QString messageText(qint64 n, int k)
{
    return QStringLiteral("message %1 of conversation %2 ").arg(k).arg(n).repeated(20);
}

inline bool hasDocument(qint64 n)
{
    return n % 3 == 0;
}

inline std::vector<double> vector(qint64 n, int k)
{
    std::vector<double> values(dimension);
    for (int i = 0; i < dimension; ++i)
        values[size_t(i)] = double(n) + k / 8.0 - i / 1024.0;
    return values;
}

}  // namespace KillWriterRecords
