#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hub {

// What the client knows about the version of one local file: written when the file was fetched,
// read to decide whether the hub's current version is already present and to verify the local copy.
struct VersionRecord {
    std::string commit;
    // The hub's entity tag; for large files the SHA-256 of the content.
    std::string etag;
    int64_t size = 0;
    // When the file was fetched, ISO 8601 in UTC.
    std::string time;

    // Nothing when the record is missing or unreadable.
    static std::optional<VersionRecord> load(const std::filesystem::path& path);
    // Written to a temporary file and renamed into place, so a record is whole or absent. The texts
    // must be UTF-8 (RemoteFile's are ASCII). Throws HubError.
    void save(const std::filesystem::path& path) const;

    // Whether the entity tag is a SHA-256 content hash (64 lowercase hexadecimal digits).
    bool isContentHash() const;
    static bool isSha256(const std::string& text);
    static std::string currentTime();
};

}  // namespace hub
