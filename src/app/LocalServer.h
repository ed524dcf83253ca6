#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class ModelManager;

namespace server {
class ApiServer;
}

// The OpenAI-compatible server (server::ApiServer) run by the window while it is open
// (ondrel --serve PORT): on 127.0.0.1, with the key of ONDREL_API_KEY when set, over the
// window's own loaded model. The window's replies and the server's requests are jobs of the one
// model, each waiting for the other, and what the model has read is kept in the window's own
// cache, within its one budget. Serves from the moment the model is ready until the window
// closes (or the model is unloaded). Lives on the GUI thread.
class LocalServer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by ContentController")
    // 0: no server. Set before the model is ready.
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    // "http://127.0.0.1:PORT/v1" while serving; empty otherwise.
    Q_PROPERTY(QString address READ address NOTIFY addressChanged)
    // Why the server could not start (its port taken, ...); empty otherwise.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    explicit LocalServer(ModelManager* manager, QObject* parent = nullptr);
    ~LocalServer() override;

    int port() const { return m_port; }
    void setPort(int port);
    QString address() const { return m_address; }
    QString error() const { return m_error; }

Q_SIGNALS:
    void portChanged();
    void addressChanged();
    void errorChanged();

private:
    void update();
    void setAddress(const QString& address);
    void setError(const QString& error);

    ModelManager* m_manager;
    int m_port = 0;
    QString m_address;
    QString m_error;
    std::unique_ptr<server::ApiServer> m_server;
};
