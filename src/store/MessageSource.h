#pragma once

#include <QString>
#include <QUuid>

// One passage that was in the prompt of a reply, as the reply keeps it: which chunk it was and,
// for showing it, the chunk's document name, index and text. When the document is removed the
// passage is removed too: chunkID becomes null and the other fields empty.
struct MessageSource {
    QUuid chunkID;
    QUuid documentID;
    QString fileName;
    qint64 index = 0;
    QString text;

    bool isRemoved() const { return chunkID.isNull(); }
    friend bool operator==(const MessageSource&, const MessageSource&) = default;
};
