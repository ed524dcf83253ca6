#include "LoopbackHub.h"
#include "SessionTestSupport.h"

#include "documents/EmbeddingService.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

// The sentence encoder comes from the hub with the model, under the same consent and in the same
// progress, and the shared embedding service uses it once it is there; a hub that does not have
// it fails nothing.
class ModelManagerEncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings().remove(ModelManager::consentDefaultsKey);
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
        qunsetenv("ONDREL_MODEL_REPO");
        // No encoder given (as the tests' other processes have): the app's own download.
        m_given = qgetenv("ONDREL_EMBEDDING_MODEL_DIR");
        qunsetenv("ONDREL_EMBEDDING_MODEL_DIR");
        ModelManager::useEncoder();
        m_hub = std::make_unique<hubtest::LoopbackHub>(ModelManager::defaultRepositoryID.toStdString(),
                                                       ONDREL_SESSION_TEST_MODEL);
        qputenv("ONDREL_HUB_ENDPOINT", QByteArray::fromStdString(m_hub->endpoint()));
    }

    void TearDown() override
    {
        qunsetenv("ONDREL_HUB_ENDPOINT");
        QSettings().remove(ModelManager::consentDefaultsKey);
        qputenv("ONDREL_EMBEDDING_MODEL_DIR", m_given);
        ModelManager::useEncoder();
    }

    static qint64 folderBytes(const QString& folder)
    {
        qint64 bytes = 0;
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot))
            bytes += file.size();
        for (const QFileInfo& sub : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (!sub.fileName().startsWith(QLatin1Char('.')))
                bytes += folderBytes(sub.filePath());
        return bytes;
    }

    QByteArray m_given;
    std::unique_ptr<hubtest::LoopbackHub> m_hub;
};

TEST_F(ModelManagerEncoderTest, TheEncoderIsDownloadedWithTheModelInOneProgress)
{
    m_hub->serveRepository(ModelManager::encoderRepositoryID.toStdString(), ONDREL_SESSION_TEST_ENCODER);
    ModelManager manager;
    manager.recordConsent();
    std::vector<QString> labels;
    QObject::connect(&manager, &ModelManager::loadStateChanged, &manager,
                     [&] { labels.push_back(manager.loadState().label()); });
    const QString text = QStringLiteral("the herons nest in winter");
    ASSERT_FALSE(EmbeddingService::shared().embed(text)) << "no encoder before the download";

    QCoro::waitFor(manager.start());
    ASSERT_TRUE(manager.loadState().isReady()) << manager.loadState().error().toStdString();
    EXPECT_EQ(EmbeddingService::encoderDirectory(), ModelManager::encoderDirectory());
    EXPECT_TRUE(QFileInfo::exists(ModelManager::encoderDirectory() + QStringLiteral("/1_Pooling/config.json")));
    EXPECT_TRUE(EmbeddingService::shared().embed(text).has_value());

    // The progress counts both repositories' bytes (the encoder's as its expected size until the
    // hub gives its own), and its last report is the sum of the two.
    const qint64 total = folderBytes(QStringLiteral(ONDREL_SESSION_TEST_MODEL)) +
        folderBytes(QStringLiteral(ONDREL_SESSION_TEST_ENCODER));
    QStringList downloading;
    for (const QString& label : labels)
        if (label.startsWith(QStringLiteral("Downloading:")))
            downloading.append(label);
    ASSERT_FALSE(downloading.isEmpty());
    EXPECT_EQ(downloading.last(), ModelLoader::downloadLabel(double(total), double(total)));
    const QRegularExpression figures(QStringLiteral("Downloading: (\\d+) / (\\d+) MB"));
    const double expectedMB = (folderBytes(QStringLiteral(ONDREL_SESSION_TEST_MODEL)) +
                               ModelManager::encoderDownloadBytes) / 1e6;
    const QRegularExpressionMatch first = figures.match(downloading.first());
    ASSERT_TRUE(first.hasMatch()) << downloading.first().toStdString();
    EXPECT_NEAR(first.captured(2).toDouble(), expectedMB, 1.0) << "the encoder counted from the start";

    // Offline, the next start takes both from their verified local copies.
    m_hub.reset();
    EmbeddingService::setEncoderDirectory(QString());
    ModelManager offline;
    QCoro::waitFor(offline.start());
    ASSERT_TRUE(offline.loadState().isReady()) << offline.loadState().error().toStdString();
    EXPECT_EQ(EmbeddingService::encoderDirectory(), ModelManager::encoderDirectory());
    EXPECT_TRUE(EmbeddingService::shared().embed(text).has_value());
}

TEST_F(ModelManagerEncoderTest, AHubWithoutTheEncoderStillGivesTheModel)
{
    ModelManager manager;
    manager.recordConsent();
    QCoro::waitFor(manager.start());
    ASSERT_TRUE(manager.loadState().isReady()) << manager.loadState().error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(ModelManager::encoderDirectory() + QStringLiteral("/modules.json")));
    EXPECT_FALSE(EmbeddingService::shared().embed(QStringLiteral("the herons nest in winter")).has_value());
}
