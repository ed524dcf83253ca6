// The window tests: Qt Quick tests that drive Ondrel's real views in a real window, with real
// stores, a real model manager loading a small generated model, and real drag events.

#include "ViewFixture.h"
#include "app/ApplicationSetup.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(OndrelPlugin)

class ViewTestSetup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        ViewFixture::isolateUserFiles(m_userFiles.path());
        setUpApplication();
        m_fixture = new ViewFixture(this);
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"), m_fixture);
    }

private:
    QTemporaryDir m_userFiles;
    ViewFixture* m_fixture = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(views, ViewTestSetup)

#include "tst_views.moc"
