#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The 4-bit copy of a downloaded repository whose weights are as trained (its config.json has
// no quantization entry). The runtime runs only 4-bit weights, so such a repository is
// converted once, after its download, and the copy is what is loaded.
//
// The copy of <models>/<owner>/<repo> is <models>/.ondrel/4-bit/<owner>/<repo>: no repository
// id starts with a dot, so no repository's folder can be it. It holds the converter's output
// and .ondrel-source.json, the record of what it was made from (the converter's version, and
// each downloaded file's path, size and hub version) and of its own files' sizes. It is made
// again when the downloaded files no longer match the record, or its own files are not the
// sizes recorded. It is written beside its place under a name of its own and renamed into
// place only once whole, record included, so the folder is either absent or complete; a
// failed or stopped conversion leaves nothing behind. One conversion of a repository runs at
// a time, across processes: the second waits, then finds the copy made.
class ConvertedCopy {
public:
    // The fraction of the conversion done, 0...1; may throw to stop it (llm::Cancelled).
    using Progress = std::function<void(double fraction)>;

    ConvertedCopy(const std::filesystem::path& modelsRoot, const std::string& repoID);

    const std::filesystem::path& folder() const { return m_folder; }

    // The folder to load for the local copy of the repository (its files matching `patterns`,
    // as the hub client keeps them under the models folder): that folder itself when its
    // weights are quantised, otherwise the 4-bit copy, made first when it is missing or out
    // of date. Blocks for the conversion's time. Throws llm::Error: "Could not convert the
    // model to 4 bits: " and the reason; llm::Cancelled when `progress` throws it.
    std::filesystem::path prepare(const std::vector<std::string>& patterns, const Progress& progress) const;

    // Raise when the converter writes other bytes for the same files: every copy made by an
    // earlier version is then made again. Stored in the record.
    static constexpr int converterVersion = 1;
    static constexpr const char* recordName = ".ondrel-source.json";

private:
    std::string sourceRecord(const std::vector<std::string>& patterns) const;
    bool isCurrent(const std::string& source) const;
    void make(const std::string& source, const Progress& progress) const;

    std::filesystem::path m_modelsRoot;
    std::filesystem::path m_downloaded;
    std::filesystem::path m_folder;
    std::string m_repoID;
};
