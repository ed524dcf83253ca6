/*
 * Stores a conversation's state as one file and restores it when the file still matches the model
 * and the input. write streams header, tokens and cache runs through one digest and commits them
 * atomically, then trims the directory. read checks the cheap facts first (header, sizes, tokens),
 * fills the state next, and can compare the digest only at the end, so a late failure has to reset
 * the state. Modification times serve as the record of last use: read renews them and the trimming
 * sorts by them.
 */
#include "session/ConversationStateFiles.h"

#include "llm/kernels/KernelTable.h"
#include "llm/model/InferenceState.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The layout of a file, in the machine's byte order (the files never leave it):
//   "ONDRELKV", u32 version, u32 zero, 32 bytes model identity,
//   u64 token count n, u64 half count h, n x i32 token ids, h x u16 keys and values,
//   32 bytes SHA-256 of everything before it.
constexpr char kMagic[8] = {'O', 'N', 'D', 'R', 'E', 'L', 'K', 'V'};
// Change when the layout or the walk over the cache changes, or what a kernel table computes for
// a prompt (the files then hold keys and values a fresh run would no longer compute): 2, the
// AVX2 table's prompt products and attention in tiles.
constexpr quint32 kVersion = 2;
constexpr qint64 kDigestBytes = 32;

// Written and read as raw memory, so the order and width of the fields are the file format.
struct Header {
    char magic[8];
    quint32 version;
    quint32 zero;
    std::array<char, 32> model;
    quint64 tokens;
    quint64 halves;
};
// 8 + 4 + 4 + 32 + 8 + 8 bytes: with no padding, no indeterminate bytes reach the file or the
// digest.
static_assert(sizeof(Header) == 64);

const QString kSuffix = QStringLiteral(".kv");

// SHA-256 through OpenSSL, which uses the CPU's SHA instructions: a 460 MB state is hashed
// in about a third of a second.
class Sha256 {
public:
    Sha256()
        : m_context(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
    }
    void add(const void* data, std::size_t bytes) { EVP_DigestUpdate(m_context.get(), data, bytes); }
    // Finalizes the context, so it may be called once, after the last add.
    QByteArray result()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &length);
        return QByteArray(reinterpret_cast<const char*>(digest), int(length));
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_context;
};

}  // namespace

// The identity is padded or cut to exactly 32 bytes because write and read copy and compare that
// many without checking its length. A negative budget becomes 0, which turns the files off.
ConversationStateFiles::ConversationStateFiles(const QString& directory, qint64 budgetBytes,
                                               const QByteArray& modelIdentity)
    : m_directory(directory)
    , m_budget(std::max<qint64>(0, budgetBytes))
    , m_modelIdentity(modelIdentity.leftJustified(32, '\0', true))
{ }

QString ConversationStateFiles::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/conversations");
}

qint64 ConversationStateFiles::defaultBudget()
{
    bool ok = false;
    const qint64 megabytes = qEnvironmentVariableIntValue("ONDREL_CONVERSATION_CACHE_MB", &ok);
    // An unset, non-numeric or negative value falls through to the default; "500" gives
    // 500,000,000 bytes.
    if (ok && megabytes >= 0)
        return megabytes * 1'000'000;
    return qint64(4) * 1'000'000'000;
}

QByteArray ConversationStateFiles::modelIdentity(const QString& modelDirectory)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(llm::kernels().name));
    // Sorted by name, so the digest does not depend on the order in which the file system lists
    // the folder.
    const QFileInfoList files = QDir(modelDirectory).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        // A zero byte sets a file's name apart from what was hashed before it. The explicit length
        // is needed because the view would otherwise end at the zero.
        hash.addData(QByteArrayView("\0", 1));
        hash.addData(file.fileName().toUtf8());
        if (file.suffix() == QLatin1String("json")) {
            QFile json(file.filePath());
            if (json.open(QIODevice::ReadOnly))
                hash.addData(json.readAll());
        } else {
            // Size and time stand in for the contents, which spares reading large files; a changed
            // time alone gives a new identity.
            const qint64 facts[2] = {file.size(), file.lastModified().toMSecsSinceEpoch()};
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(facts), sizeof facts));
        }
    }
    return hash.result();
}

QString ConversationStateFiles::path(const QUuid& id) const
{
    return m_directory + QLatin1Char('/') + id.toString(QUuid::WithoutBraces) + kSuffix;
}

bool ConversationStateFiles::write(const QUuid& id, const llm::InferenceState& state, std::size_t positions)
{
    if (!enabled() || positions == 0 || positions > state.reusablePositions())
        return false;
    const std::size_t halves = state.halvesFor(positions);
    // Checked before anything is written, since a file over the whole budget would be removed
    // again by keepWithinBudget. For 1,000 positions and 2,000,000 halves the size is 64 + 4,000 +
    // 4,000,000 + 32 = 4,004,096 bytes.
    if (qint64(sizeof(Header) + 4 * positions + 2 * halves) + kDigestBytes > m_budget)
        return false;
    if (!QDir().mkpath(m_directory))
        return false;

    QSaveFile file(path(id));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    Sha256 digest;
    bool ok = true;
    // Sends the same bytes to the digest and the file; after the first failed write the remaining
    // calls do nothing.
    auto put = [&](const void* data, std::size_t bytes) {
        if (!ok)
            return;
        digest.add(data, bytes);
        ok = file.write(static_cast<const char*>(data), qint64(bytes)) == qint64(bytes);
    };
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    std::memcpy(header.model.data(), m_modelIdentity.constData(), header.model.size());
    header.tokens = positions;
    header.halves = halves;
    put(&header, sizeof header);
    put(state.tokens().data(), positions * sizeof(int32_t));
    state.forEachRun(positions, [&](const uint16_t* run, std::size_t count) { put(run, count * sizeof(uint16_t)); });
    const QByteArray sum = digest.result();
    // The digest goes straight to the file, because it covers only what stands before it.
    ok = ok && file.write(sum) == sum.size();
    if (!ok) {
        // After cancelWriting, commit discards the temporary file and leaves an existing file
        // under this name untouched.
        file.cancelWriting();
        file.commit();
        return false;
    }
    if (!file.commit())
        return false;
    keepWithinBudget();
    // Trimming can also have removed the file just written, so success means that it is still
    // there.
    return QFile::exists(path(id));
}

std::size_t ConversationStateFiles::read(const QUuid& id, llm::InferenceState& state, std::span<const int32_t> input)
{
    if (!enabled())
        return 0;
    QFile file(path(id));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // Closes the file before removing it, and returns the 0 that tells the caller nothing was
    // read.
    auto reject = [&] {
        file.close();
        QFile::remove(path(id));
        return std::size_t(0);
    };

    Header header{};
    if (file.read(reinterpret_cast<char*>(&header), sizeof header) != qint64(sizeof header))
        return reject();
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
        std::memcmp(header.model.data(), m_modelIdentity.constData(), header.model.size()) != 0)
        return reject();
    const std::size_t positions = header.tokens;
    // These checks bound the counts taken from the file before memory is allocated for them. More
    // tokens than the input holds cannot be its beginning, and the exact size rules out files cut
    // short or with extra bytes.
    if (positions == 0 || positions > input.size() || header.halves != state.halvesFor(positions) ||
        file.size() != qint64(sizeof header + 4 * positions + 2 * header.halves) + kDigestBytes)
        return reject();

    Sha256 digest;
    digest.add(&header, sizeof header);
    std::vector<int32_t> tokens(positions);
    if (file.read(reinterpret_cast<char*>(tokens.data()), qint64(positions * 4)) != qint64(positions * 4))
        return reject();
    digest.add(tokens.data(), positions * 4);
    // Compared before the keys and values are loaded, so an outdated file costs little and leaves
    // the state untouched.
    if (!std::equal(tokens.begin(), tokens.end(), input.begin()))
        return reject();  // the conversation has changed since

    bool ok = true;
    try {
        // The callback has no way to stop restore, so after a short read the flag makes the later
        // runs return at once.
        state.restore(tokens, [&](uint16_t* run, std::size_t count) {
            const qint64 bytes = qint64(count * sizeof(uint16_t));
            if (!ok || file.read(reinterpret_cast<char*>(run), bytes) != bytes) {
                ok = false;
                return;
            }
            digest.add(run, std::size_t(bytes));
        });
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // The state already holds the file's data here; without the reset the caller would go on with
    // unverified keys and values.
    if (!ok || file.read(kDigestBytes) != digest.result()) {
        state.reset();
        return reject();
    }
    file.close();
    // the file was just used: it is the last to go when the budget is exceeded
    QFile touched(path(id));
    // Failing to renew the time does not undo the read; the file merely keeps its older place in
    // the removal order.
    if (touched.open(QIODevice::ReadWrite))
        touched.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    return positions;
}

void ConversationStateFiles::remove(const QUuid& id)
{
    QFile::remove(path(id));
}

// Walks from newest to oldest and does not subtract removed files, so everything after the first
// excess goes too. With budget 10 and sizes 6, 3, 4, 1 the totals are 6, 9, 13, 14: the last two
// are removed, although the 1 would have fitted.
void ConversationStateFiles::keepWithinBudget()
{
    const QFileInfoList files = QDir(m_directory)
                                    .entryInfoList({QLatin1Char('*') + kSuffix}, QDir::Files,
                                                   QDir::Time);  // newest first
    qint64 total = 0;
    for (const QFileInfo& file : files) {
        total += file.size();
        if (total > m_budget)
            QFile::remove(file.filePath());
    }
}
