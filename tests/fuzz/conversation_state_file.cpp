// A kept conversation state (ConversationStateFiles) of a small generated model, with what the
// files promise as checks:
//  - the text as a kept file, read for the tokens it says it holds: a file that is not used is
//    removed, and a file that is used is exactly the one this version writes for what it read;
//  - a state made from the text (its tokens and every key and value) is written, then read back
//    whole and the same: no file this version writes is refused;
//  - that file damaged where the text says (a byte changed, cut short or lengthened) is refused
//    and removed.
#include "GeneratedModel.h"
#include "OneLayerConfig.h"
#include "ScratchFile.h"

#include "llm/model/InferenceState.h"
#include "llm/model/LlamaModel.h"
#include "session/ConversationStateFiles.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeaderBytes = 64;  // ConversationStateFiles' layout: the token count at 48
constexpr std::size_t kMaxTokens = 600;  // past two blocks of the cache

llm::LlamaModel& model()
{
    static const std::unique_ptr<llm::LlamaModel> loaded = [] {
        const auto dir = ScratchFile::folder() / "model";
        writeGeneratedModel(dir, llm::ModelConfig::fromJson(kOneLayerConfig), kOneLayerConfig, 7);
        return llm::LlamaModel::load(dir, 1);
    }();
    return *loaded;
}

ConversationStateFiles& files()
{
    static ConversationStateFiles files(QString::fromStdString((ScratchFile::folder() / "states").string()),
                                        qint64(1) << 32, QByteArrayLiteral("the fuzzed model"));
    return files;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

std::vector<uint16_t> halvesOf(const llm::InferenceState& state)
{
    std::vector<uint16_t> halves;
    state.forEachRun(state.position(),
                     [&](const uint16_t* run, std::size_t count) { halves.insert(halves.end(), run, run + count); });
    return halves;
}

// The tokens a file says it holds, when it is long enough to hold them; then one more, as a
// conversation goes on after what was kept.
std::vector<int32_t> tokensIn(const QByteArray& file)
{
    std::vector<int32_t> tokens;
    quint64 count = 0;
    if (std::size_t(file.size()) >= kHeaderBytes)
        std::memcpy(&count, file.constData() + 48, sizeof count);
    if (count > 0 && count <= kMaxTokens && std::size_t(file.size()) >= kHeaderBytes + 4 * count) {
        tokens.resize(count);
        std::memcpy(tokens.data(), file.constData() + kHeaderBytes, 4 * count);
    }
    tokens.push_back(1);
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QUuid id = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-000000000001"));
    const QUuid other = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-000000000002"));
    const QString path = files().path(id);
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));

    put(path, text);
    const std::vector<int32_t> held = tokensIn(text);
    auto state = model().newState();
    const std::size_t read = files().read(id, *state, held);
    if (read == 0 && QFile::exists(path))
        std::abort();  // a file that was not used is still there
    if (read > 0) {
        if (state->position() != read || !std::equal(held.begin(), held.begin() + read, state->tokens().begin()))
            std::abort();
        if (!files().write(other, *state, read) || contents(files().path(other)) != text)
            std::abort();  // a file was used that this version would not have written
        files().remove(other);
    }

    // The state the text makes: its length, tokens and halves all drawn from the text.
    uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    const std::size_t positions = 1 + hash % kMaxTokens;
    std::vector<int32_t> tokens(positions);
    for (std::size_t i = 0; i < positions; ++i)
        tokens[i] = int32_t((size ? data[i % size] : 0) * 7 + i) % 320;
    auto made = model().newState();
    uint64_t stream = hash;
    made->restore(tokens, [&](uint16_t* run, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            stream = stream * 6364136223846793005ull + 1442695040888963407ull;
            run[i] = uint16_t(stream >> 48);
        }
    });
    if (!files().write(id, *made, positions))
        std::abort();
    const QByteArray written = contents(path);
    std::vector<int32_t> input = tokens;
    input.push_back(2);
    auto back = model().newState();
    if (files().read(id, *back, input) != positions)
        std::abort();  // a file this version wrote was refused
    if (!std::equal(tokens.begin(), tokens.end(), back->tokens().begin()) || halvesOf(*back) != halvesOf(*made))
        std::abort();

    QByteArray damaged = written;
    const qsizetype at = qsizetype((hash >> 20) % quint64(written.size()));
    switch (size ? data[0] % 3 : 0) {
    case 0: damaged[at] = char(damaged[at] ^ (1 + (size > 1 ? data[1] % 255 : 0))); break;
    case 1: damaged.truncate(at); break;
    default: damaged.append(size > 1 ? char(data[1]) : '\0'); break;
    }
    put(path, damaged);
    auto refused = model().newState();
    if (files().read(id, *refused, input) != 0 || QFile::exists(path))
        std::abort();  // a damaged file was used, or left behind
    return 0;
}
