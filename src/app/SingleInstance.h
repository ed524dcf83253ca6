#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>



// One Ondrel per user, as desktop applications do it: the first start owns the application's
// well-known name (its reverse-DNS id) on the session bus and answers the freedesktop.org
// application interface there; a later start hands its files over through that interface and
// ends, and the first raises its window and attaches them. Without a session bus every start
// runs on its own, as it would with no other.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    static const QString serviceName;  // the application id
    static const QString objectPath;  // the id as a path, as the interface asks

    enum class Role {
        Alone,  // no session bus (or it would not give the name): nothing to share
        First,  // this start owns the name and answers the later ones
        HandedOver,  // another start owns the name and took this one's request
        Unanswered,  // another owns the name but did not answer (see start()'s `why`)
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Claims the name; when another start owns it, asks it to open `files` (local file URLs) or,
    // with none, to come to the front, waiting up to `timeoutMs` for its answer. `why` gets the
    // bus's reason for an Unanswered.
    Role start(const QList<QUrl>& files, int timeoutMs = 10000, QString* why = nullptr);

    // The window raised when a later start asks.
    void setWindow(QWindow* window) { m_window = window; }
    // Shows `window` in front of the others and gives it the keyboard; `activationToken` (from the
    // launcher, through the later start) lets a Wayland compositor allow that.
    static void raise(QWindow* window, const QString& activationToken = {});

    // Command-line file arguments as absolute local file URLs (relative paths from the current
    // folder); other URLs are left out.
    static QList<QUrl> fileUrls(const QStringList& arguments);

public Q_SLOTS:
    // org.freedesktop.Application, called over the bus by a later start (or a launcher).
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);
    Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platformData);
    Q_SCRIPTABLE void ActivateAction(const QString& actionName, const QVariantList& parameter,
                                     const QVariantMap& platformData);

Q_SIGNALS:
    // A later start asked to open these local files.
    void filesRequested(const QList<QUrl>& files);

private:
    QPointer<QWindow> m_window;
    bool m_registered = false;
};
