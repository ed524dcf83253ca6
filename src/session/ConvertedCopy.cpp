#include "session/ConvertedCopy.h"

#include "hub/FilePatterns.h"
#include "hub/LocalCopy.h"
#include "hub/RepoFolder.h"
#include "hub/RepoLock.h"
#include "hub/VersionRecord.h"
#include "llm/Error.h"
#include "llm/convert/ModelConverter.h"
#include "llm/convert/PartialFolder.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Flushes a file's (or a folder's entries') data to the disk, so that a copy renamed into
// place is whole after a power cut too, not a folder of empty files.
void syncToDisk(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::string readSmallFile(const fs::path& path)
{
    constexpr std::uintmax_t maxBytes = 1 << 20;
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > maxBytes || error)
        return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ".<name>~<suffix>": a name of the copy's own beside it. No repository name starts with a dot
// or holds a '~', so neither another repository's copy nor its own such names can be taken for it.
std::string besideName(const std::string& name, const std::string& suffix)
{
    std::string dotted(1, '.');
    dotted.append(name).append(1, '~').append(suffix);
    return dotted;
}

// Whether `entry` is one of the names besideName gives `name`, or one that the converter made
// from such a name (a partial folder: a dot before it and a suffix after it).
bool isBeside(const std::string& entry, const std::string& name)
{
    const auto start = entry.find_first_not_of('.');
    return start != 0 && start != std::string::npos && entry.compare(start, name.size() + 1, name + "~") == 0;
}

}  // namespace

ConvertedCopy::ConvertedCopy(const fs::path& modelsRoot, const std::string& repoID)
    : m_modelsRoot(modelsRoot)
    , m_downloaded(hub::RepoFolder(modelsRoot, repoID).root())
    , m_folder(hub::RepoFolder(modelsRoot / ".ondrel" / "4-bit", repoID).root())
    , m_repoID(repoID)
{ }

std::string ConvertedCopy::sourceRecord(const std::vector<std::string>& patterns) const
{
    const hub::RepoFolder repository(m_modelsRoot, m_repoID);
    const hub::FilePatterns filePatterns(patterns);
    json files = json::array();
    for (const std::string& path : hub::LocalCopy(repository, filePatterns).files()) {
        std::error_code error;
        const auto size = fs::file_size(repository.filePath(path), error);
        const auto version = hub::VersionRecord::load(repository.recordPath(path));
        files.push_back({{"path", path},
                         {"size", error ? -1 : static_cast<int64_t>(size)},
                         {"etag", version ? version->etag : std::string()}});
    }
    return json{{"converter", converterVersion}, {"repository", m_repoID}, {"source", files}}.dump();
}

bool ConvertedCopy::isCurrent(const std::string& source) const
{
    json record = json::parse(readSmallFile(m_folder / recordName), nullptr, false);
    if (!record.is_object() || !record.contains("copy") || !record["copy"].is_array() || record["copy"].empty())
        return false;
    const json copy = record["copy"];
    record.erase("copy");
    if (record != json::parse(source))
        return false;
    for (const json& file : copy) {
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string() || !file.contains("size") ||
            !file["size"].is_number_integer())
            return false;
        const fs::path relative = file["path"].get<std::string>();
        if (relative.empty() || relative.is_absolute() || relative.filename() != relative)
            return false;
        std::error_code error;
        const auto size = fs::file_size(m_folder / relative, error);
        if (error || static_cast<int64_t>(size) != file["size"].get<int64_t>())
            return false;
    }
    return true;
}

void ConvertedCopy::make(const std::string& source, const Progress& progress) const
{
    const fs::path parent = m_folder.parent_path();
    const std::string name = m_folder.filename().string();
    // Left by a run that ended before it finished; the lock keeps other runs out.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        const std::string other = entry.path().filename().string();
        if (isBeside(other, name) && other != besideName(name, "lock"))
            fs::remove_all(entry.path(), error);
    }

    const fs::path made = parent / besideName(name, "new-" + std::to_string(::getpid()));
    llm::PartialFolder guard(made);
    llm::convertModel(m_downloaded, made, 0, [&progress](std::uintmax_t done, std::uintmax_t total) {
        if (progress)
            progress(total ? double(done) / double(total) : 1.0);
    });

    json record = json::parse(source);
    json copy = json::array();
    for (const auto& entry : fs::directory_iterator(made)) {
        if (!entry.is_regular_file())
            continue;
        copy.push_back({{"path", entry.path().filename().string()}, {"size", entry.file_size()}});
        syncToDisk(entry.path());
    }
    record["copy"] = copy;
    {
        std::ofstream out(made / recordName, std::ios::binary | std::ios::trunc);
        out << record.dump(2) << "\n";
        out.flush();
        if (!out)
            throw llm::Error("cannot write " + (made / recordName).string());
    }
    syncToDisk(made / recordName);
    syncToDisk(made);

    fs::remove_all(m_folder, error);
    if (error)
        throw llm::Error("cannot remove the earlier copy " + m_folder.string() + ": " + error.message());
    fs::rename(made, m_folder, error);
    if (error)
        throw llm::Error("cannot move the copy to " + m_folder.string() + ": " + error.message());
    guard.release();
    syncToDisk(parent);
}

fs::path ConvertedCopy::prepare(const std::vector<std::string>& patterns, const Progress& progress) const
{
    // A config.json that cannot be read is the load's to report, as for any model.
    if (!llm::needsConversion(m_downloaded))
        return m_downloaded;
    try {
        const std::string source = sourceRecord(patterns);
        if (isCurrent(source))
            return m_folder;
        const hub::RepoLock lock(m_folder.parent_path() / besideName(m_folder.filename().string(), "lock"));
        if (!isCurrent(source))  // another run may have made it while this one waited
            make(source, progress);
        return m_folder;
    } catch (const llm::Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw llm::Error(std::string("Could not convert the model to 4 bits: ") + error.what());
    }
}
