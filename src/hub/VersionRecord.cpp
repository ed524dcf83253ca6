/*
 * Reads and writes the small JSON record kept for a downloaded file. Loading treats every defect
 * as "no record" and never reports why, while saving throws, so a caller learns that a record was
 * not stored. The remaining functions test an entity tag for the form of a SHA-256 and give the
 * time in the form the record holds.
 */
#include "hub/VersionRecord.h"

#include "hub/HubError.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace hub {

namespace fs = std::filesystem;

std::optional<VersionRecord> VersionRecord::load(const fs::path& path)
{
    // A record the client wrote is about 200 bytes; only a regular file is read, so a FIFO or a
    // device put in its place cannot block or flood the check.
    constexpr std::uintmax_t maxRecordBytes = 64 * 1024;
    std::error_code error;
    // On an error file_size returns the largest uintmax_t, which fails the size test too.
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > maxRecordBytes || error)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    const auto json = nlohmann::json::parse(in, nullptr, false);
    // The commit and the time may be absent, but not of another type: value() below would throw on
    // a number. The contains() test comes first because a const json must not be indexed with a
    // missing key.
    const auto isText = [&](const char* key) { return !json.contains(key) || json[key].is_string(); };
    if (!json.is_object() || !json.contains("etag") || !json["etag"].is_string() || !json.contains("size") ||
        !json["size"].is_number_integer() || !isText("commit") || !isText("time"))
        return std::nullopt;
    VersionRecord record;
    record.etag = json["etag"].get<std::string>();
    record.size = json["size"].get<int64_t>();
    record.commit = json.value("commit", "");
    record.time = json.value("time", "");
    return record;
}

void VersionRecord::save(const fs::path& path) const
{
    const nlohmann::json json = {{"commit", commit}, {"etag", etag}, {"size", size}, {"time", time}};
    std::string text;
    // dump() throws on invalid UTF-8. It runs before any file is touched, so the old record
    // survives.
    try {
        text = json.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        throw HubError("Could not write the version record " + path.string() + ": it holds text that is not UTF-8");
    }
    // Placed next to the record, so that the rename stays within one file system and replaces the
    // old record in one step.
    auto temporary = path;
    temporary += ".tmp";
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Pushes buffered bytes out now, so that a full disk is seen by the test below and not
        // lost in the destructor.
        out.flush();
        if (!out) {
            // Copied before close and remove, which may change errno; the kind of error is then
            // told from this text.
            const std::string reason = std::strerror(errno);
            out.close();
            fs::remove(temporary, error);
            throw HubError("Could not write the version record " + path.string() + ": " + reason,
                           reason == std::strerror(ENOSPC) ? HubErrorKind::DiskFull : HubErrorKind::LocalFiles);
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        throw HubError("Could not write the version record " + path.string() + ": " + error.message(), HubErrorKind::LocalFiles);
    }
}

bool VersionRecord::isSha256(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool VersionRecord::isContentHash() const
{
    return isSha256(etag);
}

std::string VersionRecord::currentTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    // The result, such as 2026-01-05T09:30:00Z, takes 20 characters and a NUL of the 32.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

}  // namespace hub
