#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// The session's tests need an event loop for the manager's coroutines and an
// isolated settings and cache location (~/.qttest) for the consent flag and
// the model files.
int main(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("OndrelTests"));
    QCoreApplication::setApplicationName(QStringLiteral("ondrel-session-tests"));
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
