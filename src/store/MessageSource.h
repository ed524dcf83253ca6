#pragma once

#include <QString>
#include <QUuid>

// One passage that was in the prompt of a reply, as the reply keeps it: which chunk it was and,
// for showing it, the chunk's document name, index, page and text. When the document is removed
// the passage is removed too: chunkID becomes null and the other fields empty, but for the file
// name, which the reply keeps (empty for a passage removed before replies kept it).
struct MessageSource {
    QUuid chunkID;
    QUuid documentID;
    QString fileName;
    qint64 index = 0;
    QString text;
    qint64 page = 0;  // where the passage starts in its PDF, from 1; 0 when not known

    bool isRemoved() const { return chunkID.isNull(); }
    // A removed passage of the document `fileName` (empty when not known).
    static MessageSource removedFrom(const QString& fileName)
    {
        MessageSource removed;
        removed.fileName = fileName;
        return removed;
    }
    // What the reply keeps of the passage once its document is removed.
    MessageSource asRemoved() const { return removedFrom(fileName); }
    friend bool operator==(const MessageSource&, const MessageSource&) = default;
};
