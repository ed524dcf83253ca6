/*
 * Decides through the session bus whether this start serves later ones or passes its request to a
 * running instance. start() claims the name and, if another process holds it, sends Activate or
 * Open there and waits. In the process that holds the name, the bus calls the slots of the same
 * names, which raise the window and emit the local files as a signal. Launcher tokens travel with
 * each request in a map, so the receiving process can ask for the focus.
 */
#include "app/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>


const QString SingleInstance::serviceName = QStringLiteral(ONDREL_APP_ID);
// Object paths allow neither dots nor hyphens, so an id such as org.example.My-App gives
// /org/example/My_App. This must stay below serviceName, as statics in one source file are
// initialised in order.
const QString SingleInstance::objectPath =
    QLatin1Char('/') + QString(serviceName).replace(QLatin1Char('.'), QLatin1Char('/')).replace(QLatin1Char('-'), QLatin1Char('_'));

namespace {

const QString applicationInterface = QStringLiteral("org.freedesktop.Application");

// What a launcher gave this start to pass on, so that the first may take the focus.
QVariantMap platformData()
{
    QVariantMap data;
    if (const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN"); !token.isEmpty())
        data.insert(QStringLiteral("activation-token"), token);
    if (const QString id = qEnvironmentVariable("DESKTOP_STARTUP_ID"); !id.isEmpty())
        data.insert(QStringLiteral("desktop-startup-id"), id);
    return data;
}

QString activationToken(const QVariantMap& data)
{
    return data.value(QStringLiteral("activation-token")).toString();
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{ }

SingleInstance::~SingleInstance()
{
    // Set only when start() returned First, so another process's name is left alone. The name goes
    // before the object, so no caller finds the name with nothing behind it.
    if (m_registered) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(serviceName);
        bus.unregisterObject(objectPath);
    }
}

SingleInstance::Role SingleInstance::start(const QList<QUrl>& files, int timeoutMs, QString* why)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Role::Alone;
    // The object is exported before the name is claimed, so a caller that sees the name can
    // already reach the slots.
    if (!bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots))
        return Role::Alone;
    // Without queueing, the bus answers at once that the name is taken, and this start does not
    // inherit it later when the owner quits.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed = bus.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (claimed.isValid() && claimed.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return Role::First;
    }
    bus.unregisterObject(objectPath);
    // An invalid reply means the bus call itself failed, which says nothing of another owner.
    if (!claimed.isValid())
        return Role::Alone;

    QStringList uris;
    // Full encoding lets names survive as URIs: "a b.pdf" travels as "a%20b.pdf" and Open() parses
    // it back.
    for (const QUrl& file : files)
        uris << file.toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, applicationInterface,
                                                       uris.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
    // The two methods differ in signature: Activate takes the map alone, Open the URI list and
    // then the map.
    if (uris.isEmpty())
        call << platformData();
    else
        call << uris << platformData();
    const QDBusMessage answer = bus.call(call, QDBus::Block, timeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage)
        return Role::HandedOver;
    if (why)
        *why = answer.errorMessage().isEmpty() ? answer.errorName() : answer.errorMessage();
    return Role::Unanswered;
}

void SingleInstance::raise(QWindow* window, const QString& activationToken)
{
    if (!window)
        return;
    // Qt's Wayland plugin takes the token from the environment when it asks for the focus.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    // Other states are left alone, since showNormal() would shrink a maximised or full-screen
    // window.
    if (window->visibility() == QWindow::Minimized || window->visibility() == QWindow::Hidden)
        window->showNormal();
    window->raise();
    window->requestActivate();
}

QList<QUrl> SingleInstance::fileUrls(const QStringList& arguments)
{
    QList<QUrl> urls;
    for (const QString& argument : arguments) {
        // An argument without a scheme counts as a path even if no such file exists. From /home/u,
        // "docs/../a.pdf" becomes the URL of /home/u/a.pdf, while an https URL is dropped by the
        // check below.
        const QUrl url = QUrl::fromUserInput(argument, QDir::currentPath(), QUrl::AssumeLocalFile);
        if (url.isLocalFile())
            urls << QUrl::fromLocalFile(QDir::cleanPath(url.toLocalFile()));
    }
    return urls;
}

void SingleInstance::Activate(const QVariantMap& platformData)
{
    // m_window is null until setWindow() and after the window is destroyed; raise() then does
    // nothing and the caller still gets its reply.
    raise(m_window, activationToken(platformData));
}

void SingleInstance::Open(const QStringList& uris, const QVariantMap& platformData)
{
    // The window comes forward even when none of the URIs turns out to be a local file; in that
    // case no signal follows.
    raise(m_window, activationToken(platformData));
    QList<QUrl> files;
    for (const QString& uri : uris)
        if (const QUrl url(uri); url.isLocalFile())
            files << url;
    if (!files.isEmpty())
        Q_EMIT filesRequested(files);
}

void SingleInstance::ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData)
{
    // The app declares no actions: any asked for brings the window forward.
    raise(m_window, activationToken(platformData));
}
