#include "app/ServerSetup.h"
#include "remote/SecretStore.h"
#include "session/ModelManager.h"
#include "session/RemoteModel.h"
#include "session/RemoteSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The desktop's secret store, run two ways by ctest: on a private session bus with GNOME
// Keyring's Secret Service (with_secret_service.sh), and with no bus at all, where the key is
// used for the session only and written nowhere.

namespace {

using remote::SecretStore;

constexpr const char* kKey = "keyring-key-92b7e";

bool expectService()
{
    return qEnvironmentVariable("ONDREL_TEST_SECRET_SERVICE") == QLatin1String("1");
}

QByteArray settingsFile()
{
    QFile file(QSettings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SecretStore, KeepsReplacesAndRemovesAKeyPerServer)
{
    if (!expectService())
        GTEST_SKIP() << "run by with_secret_service.sh";
    ASSERT_TRUE(SecretStore::available());
    std::string error;
    ASSERT_TRUE(SecretStore::store("http://127.0.0.1:8000/v1", "first", &error)) << error;
    ASSERT_TRUE(SecretStore::store("https://gpu.example.org/v1", "other", &error)) << error;
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:8000/v1"), "first");
    ASSERT_TRUE(SecretStore::store("http://127.0.0.1:8000/v1", "second", &error)) << error;
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:8000/v1"), "second");
    EXPECT_EQ(SecretStore::lookup("https://gpu.example.org/v1"), "other");
    SecretStore::remove("http://127.0.0.1:8000/v1");
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:8000/v1"), std::nullopt);
    EXPECT_EQ(SecretStore::lookup("https://gpu.example.org/v1"), "other");
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:9/v1"), std::nullopt);
}

// What the window does with a key: ServerSetup keeps it, a later launch finds it again.
TEST(SecretStore, TheChosenServersKeyIsInTheKeyringAndNeverInTheSettings)
{
    ModelManager manager;
    ServerSetup setup;
    setup.setManager(&manager);
    EXPECT_EQ(setup.secretStoreAvailable(), expectService());
    ASSERT_TRUE(setup.useServer(QStringLiteral("http://127.0.0.1:8123"), QStringLiteral("big-model"),
                                QString::fromLatin1(kKey)))
        << setup.error().toStdString();
    EXPECT_TRUE(manager.usingServer());
    EXPECT_EQ(manager.remoteModel()->apiKey(), kKey);

    const QByteArray settings = settingsFile();
    EXPECT_TRUE(settings.contains("http://127.0.0.1:8123")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("big-model"));
    EXPECT_FALSE(settings.contains(kKey)) << settings.toStdString();
    EXPECT_EQ(RemoteSettings::load().keyKept, expectService());
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:8123/v1"),
              expectService() ? std::optional<std::string>(kKey) : std::nullopt);

    // a later launch: the server again, with the key only where a keyring kept it
    ModelManager later;
    ASSERT_TRUE(later.restoreSavedServer());
    EXPECT_EQ(later.serverModel(), "big-model");
    EXPECT_EQ(later.serverHost(), "127.0.0.1:8123");
    EXPECT_EQ(later.remoteModel()->apiKey(), expectService() ? QString::fromLatin1(kKey) : QString());

    // a server without a key removes the one kept for it
    ASSERT_TRUE(setup.useServer(QStringLiteral("http://127.0.0.1:8123"), QStringLiteral("big-model"), QString()));
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:8123/v1"), std::nullopt);
    EXPECT_FALSE(settingsFile().contains(kKey));
}

TEST(SecretStore, WithoutASessionBusNothingIsKept)
{
    if (expectService())
        GTEST_SKIP() << "a Secret Service runs";
    EXPECT_FALSE(SecretStore::available());
    std::string error;
    EXPECT_FALSE(SecretStore::store("http://127.0.0.1:8000/v1", kKey, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(SecretStore::lookup("http://127.0.0.1:8000/v1"), std::nullopt);
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("OndrelTests"));
    QCoreApplication::setApplicationName(QStringLiteral("ondrel-secret-store-tests"));
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
