#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class EmbeddingService;
class MarlixDocument;
class StoreContext;

// Embeds again, in the background, the chunks of documents whose vectors another encoder made
// (the word embedding of earlier versions, or none): after an upgrade, or once the encoder has
// been downloaded. Until a document is done it takes part in passage choice through its words
// only (DocumentContext never compares vectors of two encoders). A document's new vectors are
// all set at once, with the encoder's name, and saved in one save.
//
// It works one chunk at a time at the lowest priority: a chunk is embedded on a worker thread
// only while `busy` says no reply is being produced, with a pause after each; the document's
// chip shows the progress (MarlixDocument::embeddingProgress). Lives on the GUI thread.
class DocumentReembedder : public QObject {
    Q_OBJECT

public:
    using Busy = std::function<bool()>;

    // Uses EmbeddingService::shared().
    explicit DocumentReembedder(QObject* parent = nullptr);
    DocumentReembedder(EmbeddingService& embeddings, QObject* parent = nullptr);
    ~DocumentReembedder() override;

    // How long it waits after each chunk, and between looks at `busy` while a reply runs.
    void setPause(int milliseconds) { m_pauseMs = milliseconds; }

    // Embeds again every document of the store whose vectors are not the current encoder's; a
    // run already going takes the new store and work after its current document. Nothing happens
    // without an encoder. Completes when no such document is left (or the store or this object
    // is gone).
    QCoro::Task<> run(StoreContext* context, Busy busy = {});

    bool isRunning() const { return m_running; }

signals:
    // A document's vectors were replaced and saved.
    void documentDone(MarlixDocument* document);

private:
    QCoro::Task<bool> reembed(QPointer<MarlixDocument> document, QString encoder);
    QCoro::Task<> pause(int milliseconds);

    EmbeddingService& m_embeddings;
    QPointer<StoreContext> m_context;
    Busy m_busy;
    int m_pauseMs = 5;
    bool m_running = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
