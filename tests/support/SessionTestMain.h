#pragma once

#include "session/ModelManager.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The main() of the test programs that drive the session's classes (tests/session, tests/cli):
// an event loop for the manager's coroutines, and an isolated settings and cache location
// (~/.qttest) for the consent flag and the model files. ctest runs each test in a process of its
// own, several at a time: each process gets a home of its own, or one test's consent would show
// up in another's. The sentence encoder is the one ONDREL_EMBEDDING_MODEL_DIR names (a generated
// one), as for the ondrel-cli the tests run.
inline int runSessionTests(int argc, char** argv, const QString& applicationName)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("OndrelTests"));
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication application(argc, argv);
    ModelManager::useEncoder();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
