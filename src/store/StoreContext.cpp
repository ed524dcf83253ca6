#include "store/StoreContext.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreDatabase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QStandardPaths>

#include <algorithm>
#include <thread>

namespace {

// A failed automatic save is retried after this many autosave delays.
constexpr int retryFactor = 5;

}  // namespace

// A document's rows being written by another thread, and what came of it.
struct StoreContext::BackgroundWrite {
    QUuid document;
    std::vector<QUuid> records;  // the document and the chunks written with it
    QPromise<bool> promise;
    bool ok = false;
    QString failure;
    std::thread thread;
};

StoreContext::StoreContext(QObject* parent)
    : QObject(parent)
    , m_conversationList(new ConversationListModel(this))
{
    m_autosaveTimer.setSingleShot(true);
    m_autosaveTimer.setInterval(defaultAutosaveDelayMs);
    connect(&m_autosaveTimer, &QTimer::timeout, this, &StoreContext::autosave);
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            finishBackgroundWrites();
            autosave();
        });
}

StoreContext::~StoreContext()
{
    finishBackgroundWrites();
    autosave();
    // The records are destroyed with this object (their QObject parent); they no longer report to it.
    for (StoredRecord* record : std::as_const(m_records))
        record->m_context = nullptr;
    m_records.clear();
}

QString StoreContext::defaultStorePath(const QString& fileName)
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(fileName);
}

bool StoreContext::openDefault(QString* error)
{
    const QString path = defaultStorePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    return open(path, error);
}

bool StoreContext::isOpen() const
{
    return m_database != nullptr;
}

bool StoreContext::isReadOnly() const
{
    return m_database && m_database->isReadOnly();
}

bool StoreContext::open(const QString& path, QString* error)
{
    return openWith(path, false, error);
}

bool StoreContext::openReadOnly(const QString& path, QString* error)
{
    return openWith(path, true, error);
}

bool StoreContext::openWith(const QString& path, bool readOnly, QString* error)
{
    QString failure;
    std::unique_ptr<StoreDatabase> database;
    if (m_database) {
        failure = tr("The conversation store is already open.");
    } else {
        m_path = path;
        if (readOnly) {
            database = StoreDatabase::openReadOnly(path, m_busyTimeoutMs, &failure);
        } else {
            database = StoreDatabase::open(path, m_busyTimeoutMs, &failure, &m_damaged);
        }
    }

    QList<Conversation*> loaded;
    if (database) {
        const bool read = database->readConversations(
            [&](const StoreDatabase::ConversationRow& row) {
                if (m_records.contains(row.id))
                    return;
                auto* conversation = new Conversation(row.id, row.title, row.createdAt, row.updatedAt, this);
                registerLoaded(conversation);
                m_conversations.insert(row.id, conversation);
                loaded.append(conversation);
            },
            &failure);
        if (!read && readOnly) {
            reportDecodeError(failure);  // what could be read is kept
        } else if (!read) {
            for (Conversation* conversation : std::as_const(loaded)) {
                m_records.remove(conversation->id());
                m_conversations.remove(conversation->id());
                conversation->m_context = nullptr;
                delete conversation;
            }
            database.reset();
        }
    }

    if (!database) {
        m_openError = failure;
        if (error)
            *error = failure;
        emit openChanged();
        return false;
    }
    m_database = std::move(database);
    m_openError.clear();
    m_conversationList->resetTo(m_conversations.values());
    emit openChanged();
    if (!m_dirty.empty())
        scheduleAutosave();
    return true;
}

void StoreContext::insert(Conversation* conversation)
{
    if (conversation)
        adopt(conversation);
}

void StoreContext::insert(MarlixDocument* document)
{
    if (document)
        adopt(document);
}

void StoreContext::insert(DocumentChunk* chunk)
{
    if (chunk)
        adopt(chunk);
}

// Taking a record in also takes in its owner and every record attached to it, so a whole new
// graph joins at once. m_context is set before following links, which ends the walk on cycles.
void StoreContext::adopt(StoredRecord* record)
{
    if (!take(record))
        return;
    if (auto* conversation = qobject_cast<Conversation*>(record)) {  // the live query lists these
        m_conversations.insert(conversation->id(), conversation);
        m_conversationList->add(conversation);
    }
    if (StoredRecord* owner = record->owner())
        adopt(owner);
    for (StoredRecord* child : record->childrenInMemory())
        adopt(child);
}

bool StoreContext::take(StoredRecord* record)
{
    if (record->m_context == this)
        return false;
    record->m_context = this;
    record->setParent(this);
    m_records.insert(record->id(), record);
    markDirty(record);
    return true;
}

void StoreContext::remove(Conversation* conversation)
{
    if (!conversation || conversation->m_context != this)
        return;
    if (conversation->m_stored)
        m_removedConversations.insert(conversation->id());
    m_conversationList->remove(conversation);
    m_conversations.remove(conversation->id());
    discardWithChildren(conversation);
    scheduleAutosave();
}

void StoreContext::remove(MarlixDocument* document)
{
    if (!document || document->m_context != this)
        return;
    static_cast<StoredRecord*>(document)->detachFromOwner();
    if (document->m_stored)
        m_removedDocuments.insert(document->id());
    discardWithChildren(document);
    scheduleAutosave();
}

// Children still on disk only go with their owner's row (ON DELETE CASCADE); those in memory go now.
void StoreContext::discardWithChildren(StoredRecord* record)
{
    for (StoredRecord* child : record->childrenInMemory())
        discardWithChildren(child);
    discard(record);
}

void StoreContext::holdBack(MarlixDocument* document)
{
    if (document && document->m_context == this)
        m_heldDocuments.insert(document->id());
}

void StoreContext::release(MarlixDocument* document)
{
    if (document && m_heldDocuments.remove(document->id()))
        scheduleAutosave();
}

QFuture<bool> StoreContext::releaseInBackground(MarlixDocument* document)
{
    auto write = std::make_unique<BackgroundWrite>();
    write->promise.start();
    QFuture<bool> future = write->promise.future();
    const auto finishNow = [&](bool ok) {
        write->promise.addResult(ok);
        write->promise.finish();
        return future;
    };
    if (!document || document->m_context != this || !m_heldDocuments.contains(document->id()))
        return finishNow(false);
    const Conversation* conversation = document->conversation();
    if (!m_database || m_database->isReadOnly() || !save() || !conversation ||
        !static_cast<const StoredRecord*>(conversation)->m_stored) {
        release(document);  // left to the automatic save, in one transaction as usual
        return finishNow(false);
    }

    StoreDatabase::DocumentRow documentRow = StoreDatabase::documentRow(*document);
    std::vector<StoreDatabase::ChunkRow> chunkRows;
    std::vector<StoredRecord*> taken;
    StoredRecord* documentRecord = document;
    const bool writesDocument = documentRecord->m_dirty;
    if (writesDocument)
        taken.push_back(documentRecord);
    for (StoredRecord* child : documentRecord->childrenInMemory()) {
        if (!child->m_dirty)
            continue;
        chunkRows.push_back(StoreDatabase::chunkRow(*static_cast<DocumentChunk*>(child)));
        taken.push_back(child);
    }
    // Taken out of the pending changes: a change made while the rows are written marks a record
    // again, and is saved once the document is released.
    for (StoredRecord* record : taken) {
        record->m_dirty = false;
        write->records.push_back(record->id());
    }
    m_dirty.erase(std::remove_if(m_dirty.begin(), m_dirty.end(), [](const StoredRecord* r) { return !r->m_dirty; }),
                  m_dirty.end());

    write->document = document->id();
    BackgroundWrite* running = write.get();
    write->thread = std::thread([this, running, path = m_path, busyTimeout = m_busyTimeoutMs,
                                 writesDocument,
                                 documentRow = std::move(documentRow), chunkRows = std::move(chunkRows),
                                 conversationID = conversation->id()] {
        QString failure;
        std::unique_ptr<StoreDatabase> database = StoreDatabase::openAnotherWriter(path, busyTimeout, &failure);
        bool ok = database && database->begin(&failure) &&
            (!writesDocument || database->writeDocument(documentRow, conversationID, &failure));
        for (auto it = chunkRows.cbegin(); ok && it != chunkRows.cend(); ++it)
            ok = database->writeChunk(*it, documentRow.id, &failure);
        ok = ok && database->commit(&failure);
        if (!ok && database)
            database->rollback();
        running->ok = ok;
        running->failure = failure;
        QMetaObject::invokeMethod(this, [this, running] { finishBackgroundWrite(running); }, Qt::QueuedConnection);
    });
    m_backgroundWrites.push_back(std::move(write));
    return future;
}

void StoreContext::finishBackgroundWrite(BackgroundWrite* write)
{
    const auto found = std::find_if(m_backgroundWrites.begin(), m_backgroundWrites.end(),
                                    [write](const auto& w) { return w.get() == write; });
    if (found == m_backgroundWrites.end())
        return;  // finished already (by finishBackgroundWrites)
    const std::unique_ptr<BackgroundWrite> finished = std::move(*found);
    m_backgroundWrites.erase(found);
    finished->thread.join();
    if (finished->ok && m_database)
        m_database->noteCommitElsewhere();
    for (const QUuid& id : finished->records) {
        StoredRecord* record = m_records.value(id);
        if (finished->ok && record)
            record->m_stored = true;
        else if (finished->ok && id == finished->document)
            m_removedDocuments.insert(id);  // removed while it was written: its row goes now
        else if (record)
            markDirty(record);
    }
    m_heldDocuments.remove(finished->document);
    if (!finished->ok) {
        m_lastSaveError = finished->failure;
        emit lastSaveErrorChanged();
        emit saveFailed(finished->failure);
    }
    if (hasChanges())
        scheduleAutosave();
    finished->promise.addResult(finished->ok);
    finished->promise.finish();
}

void StoreContext::finishBackgroundWrites()
{
    while (!m_backgroundWrites.empty()) {
        m_backgroundWrites.front()->thread.join();
        finishBackgroundWrite(m_backgroundWrites.front().get());
    }
}

bool StoreContext::isHeldBack(const StoredRecord* record) const
{
    if (m_heldDocuments.isEmpty())
        return false;
    // A held document holds back itself, what belongs to it and what names it.
    for (const QUuid& document : record->referredDocuments()) {
        if (m_heldDocuments.contains(document))
            return true;
    }
    for (; record; record = record->owner()) {
        if (m_heldDocuments.contains(record->id()))
            return true;
    }
    return false;
}

void StoreContext::discard(StoredRecord* record)
{
    forget(record);
    record->m_context = nullptr;
    record->deleteLater();
}

void StoreContext::forget(StoredRecord* record)
{
    m_records.remove(record->id());
    m_heldDocuments.remove(record->id());
    if (record->m_dirty) {
        record->m_dirty = false;
        m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), record), m_dirty.end());
    }
    // A conversation destroyed behind the context's back must not stay listed.
    const auto listed = m_conversations.constFind(record->id());
    if (listed != m_conversations.constEnd() && static_cast<StoredRecord*>(listed.value()) == record) {
        m_conversationList->remove(listed.value());
        m_conversations.erase(listed);
    }
}

void StoreContext::markDirty(StoredRecord* record)
{
    if (record->m_context != this)
        return;
    if (!record->m_dirty) {
        record->m_dirty = true;
        m_dirty.push_back(record);
    }
    scheduleAutosave();
}

bool StoreContext::hasChanges() const
{
    return !m_removedConversations.isEmpty() || !m_removedDocuments.isEmpty() ||
        std::any_of(m_dirty.begin(), m_dirty.end(), [this](const StoredRecord* r) { return !isHeldBack(r); });
}

void StoreContext::scheduleAutosave()
{
    // Debounced: each change restarts the delay, but a stream of changes cannot hold the save
    // back for more than a few delays.
    if (!m_autosaveTimer.isActive())
        m_pendingSince.start();
    else if (m_pendingSince.elapsed() > qint64(retryFactor) * m_autosaveTimer.interval())
        return;
    m_autosaveTimer.start(std::max(0, m_autosaveTimer.interval()));
}

void StoreContext::autosave()
{
    if (!hasChanges() || !m_database || m_database->isReadOnly())
        return;
    if (!m_backgroundWrites.empty()) {
        m_autosaveTimer.start();  // would wait for the other connection's lock
        return;
    }
    save();
}

bool StoreContext::setAsideAndStartNew(QString* error)
{
    QString failure;
    if (m_database) {
        failure = tr("The conversation store %1 is open; it cannot be set aside.").arg(m_path);
    } else if (m_path.isEmpty() || !QFileInfo(m_path).isFile()) {
        failure = tr("There is no conversation store to set aside.");
    } else {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside = m_path + QStringLiteral(".damaged-") + stamp;
        for (int n = 2; QFileInfo::exists(aside); ++n)
            aside = m_path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
        // The log goes with the file, before it: a new store must never meet the old one's log.
        bool moved = true;
        QStringList movedSuffixes;
        for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QString()}) {
            if (!QFileInfo::exists(m_path + suffix))
                continue;
            if (!QFile::rename(m_path + suffix, aside + suffix)) {
                moved = false;
                break;
            }
            movedSuffixes << suffix;
        }
        if (!moved) {
            for (const QString& suffix : std::as_const(movedSuffixes))
                QFile::rename(aside + suffix, m_path + suffix);
            failure = tr("The conversation store %1 could not be moved aside to %2.").arg(m_path, aside);
        } else {
            m_setAsidePath = aside;
            m_damaged = false;
            return open(m_path, error);
        }
    }
    if (error)
        *error = failure;
    if (!m_database) {
        m_openError = failure;
        emit openChanged();
    }
    return false;
}

void StoreContext::setAutosaveDelay(int milliseconds)
{
    m_autosaveTimer.setInterval(std::max(0, milliseconds));
}

void StoreContext::setBusyTimeout(int milliseconds)
{
    m_busyTimeoutMs = milliseconds;
    if (m_database)
        m_database->setBusyTimeout(milliseconds);
}

bool StoreContext::save(QString* error)
{
    if (!hasChanges())
        return true;
    QString failure;
    if (!m_database) {
        failure = m_openError.isEmpty() ? tr("The conversation store is not open.")
                                        : tr("The conversation store is not open: %1").arg(m_openError);
    } else if (m_database->isReadOnly()) {
        failure = tr("The conversation store %1 is open read-only: changes are not saved.").arg(m_path);
    } else {
        m_autosaveTimer.stop();
        std::vector<StoredRecord*> pending, held;
        for (StoredRecord* record : m_dirty)
            (isHeldBack(record) ? held : pending).push_back(record);
        std::stable_sort(pending.begin(), pending.end(),
                         [](const StoredRecord* a, const StoredRecord* b) { return a->saveRank() < b->saveRank(); });
        const auto writeAll = [&] {
            bool ok = m_database->begin(&failure);
            // Writes before deletes: a record moved out of a deleted owner must not go with it.
            for (auto it = pending.begin(); ok && it != pending.end(); ++it)
                ok = (*it)->write(*m_database, &failure);
            for (auto it = m_removedConversations.cbegin(); ok && it != m_removedConversations.cend(); ++it)
                ok = m_database->deleteConversation(*it, &failure);
            for (auto it = m_removedDocuments.cbegin(); ok && it != m_removedDocuments.cend(); ++it)
                ok = m_database->deleteDocument(*it, &failure);
            if (ok)
                ok = m_database->commit(&failure);
            if (!ok)
                m_database->rollback();
            return ok;
        };
        bool ok = writeAll();
        // A damaged full-text index would fail every later save too: once a session, it is made
        // again from the stored texts (which loses nothing), and the save tried once more.
        if (!ok && !m_searchIndexesRebuilt && m_database->failedOnContents()) {
            m_searchIndexesRebuilt = true;
            if (m_database->rebuildSearchIndexes(nullptr))
                ok = writeAll();
        }
        if (ok) {
            for (StoredRecord* record : pending) {
                record->m_stored = true;
                record->m_dirty = false;
            }
            m_dirty = std::move(held);
            m_removedConversations.clear();
            m_removedDocuments.clear();
            if (!m_lastSaveError.isEmpty()) {
                m_lastSaveError.clear();
                emit lastSaveErrorChanged();
            }
            return true;
        }
    }
    if (error)
        *error = failure;
    m_lastSaveError = failure;
    emit lastSaveErrorChanged();
    emit saveFailed(failure);
    if (m_database && !m_database->isReadOnly()) {
        // The changes stay pending; the automatic save tries again a little later.
        m_pendingSince.start();
        m_autosaveTimer.start(retryFactor * m_autosaveTimer.interval());
    }
    return false;
}

Conversation* StoreContext::conversation(const QUuid& id) const
{
    return m_conversations.value(id);
}

void StoreContext::registerLoaded(StoredRecord* record)
{
    record->m_context = this;
    record->m_stored = true;
    m_records.insert(record->id(), record);
}

void StoreContext::loadChildren(const StoredRecord* conversation, QList<ChatMessage*>& into)
{
    if (!m_database || !conversation->m_stored)
        return;
    QString failure;
    QHash<QUuid, QList<MessageSource>> sources;
    const bool sourcesRead = m_database->readSources(
        conversation->id(),
        [&](const StoreDatabase::SourceRow& row) {
            MessageSource source = row.source;
            if (m_removedDocuments.contains(source.documentID))
                source = source.asRemoved();  // its removal is not saved yet
            sources[row.message].append(source);
        },
        &failure);
    if (!sourcesRead)
        reportDecodeError(failure);
    const bool read = m_database->readMessages(
        conversation->id(),
        [&](const StoreDatabase::MessageRow& row) {
            if (m_records.contains(row.id))
                return;  // the object in memory wins: it was moved elsewhere and not yet saved
            const std::optional<MessageRole> role = messageRoleFromRawValue(row.role);
            if (!role) {
                reportDecodeError(tr("Message %1 of conversation %2 has the unknown role \"%3\"; it is left out "
                                     "and left as it is in the store.")
                                      .arg(row.id.toString(QUuid::WithoutBraces),
                                           conversation->id().toString(QUuid::WithoutBraces), row.role));
                return;
            }
            auto* message = new ChatMessage(row.id, *role, row.text, row.timestamp, sources.value(row.id), this);
            registerLoaded(message);
            into.append(message);
        },
        &failure);
    if (!read)
        reportDecodeError(failure);
}

void StoreContext::loadChildren(const StoredRecord* conversation, QList<MarlixDocument*>& into)
{
    if (!m_database || !conversation->m_stored)
        return;
    QString failure;
    const bool read = m_database->readDocuments(
        conversation->id(),
        [&](const StoreDatabase::DocumentRow& row) {
            if (m_records.contains(row.id) || m_removedDocuments.contains(row.id))
                return;
            auto* document =
                new MarlixDocument(row.id, row.fileName, row.addedAt, row.pageCount, row.embeddingModel, this);
            registerLoaded(document);
            into.append(document);
        },
        &failure);
    if (!read)
        reportDecodeError(failure);
}

void StoreContext::loadChildren(const StoredRecord* document, QList<DocumentChunk*>& into)
{
    if (!m_database || !document->m_stored)
        return;
    QString failure;
    const bool read = m_database->readChunks(
        document->id(),
        [&](const StoreDatabase::ChunkRow& row) {
            if (m_records.contains(row.id))
                return;
            auto* chunk = new DocumentChunk(row.id, row.text, row.index, row.embeddingData, row.page, this);
            registerLoaded(chunk);
            into.append(chunk);
        },
        &failure);
    if (!read)
        reportDecodeError(failure);
}

QList<QUuid> StoreContext::rankChunksByText(const MarlixDocument* document, const QString& matchExpression,
                                            QList<double>* scores) const
{
    QList<QUuid> ranked;
    if (!m_database || !document || matchExpression.isEmpty())
        return ranked;
    QString error;
    if (!m_database->rankChunks(document->id(), matchExpression, &ranked, &error, scores)) {
        ranked.clear();
        if (scores)
            scores->clear();
    }
    return ranked;
}

void StoreContext::reportDecodeError(const QString& error)
{
    m_decodeErrors.append(error);
    emit decodeError(error);
}
