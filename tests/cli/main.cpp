#include "session/ModelManager.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The CLI tests read what ondrel-cli wrote with the session's own classes: they need an event
// loop, a home of their own per process (ctest runs each test in a process of its own), and the
// sentence encoder that ONDREL_EMBEDDING_MODEL_DIR names, the same one the ondrel-cli they run
// embeds with.
int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("OndrelTests"));
    QCoreApplication::setApplicationName(QStringLiteral("ondrel-cli-tests"));
    QCoreApplication application(argc, argv);
    ModelManager::useEncoder();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
