#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace llm {

// Where the runtime obtains a model repository's files: the download client
// behind a small interface, so loading can be tested without a network.
class ModelSource {
public:
    // Completed and total bytes of the repository's files, and the completed
    // fraction (counting partly received files). May be called on any thread.
    using Progress = std::function<void(int64_t completedBytes, int64_t totalBytes, double fraction)>;

    virtual ~ModelSource() = default;

    // Brings the local copy of the repository at `revision` up to date and
    // returns its folder. Throws an exception with a readable message.
    virtual std::filesystem::path fetch(const std::string& repoID, const std::string& revision,
                                        const Progress& progress) = 0;
};

// A folder used as it is: no download, no progress reports.
class LocalModelSource : public ModelSource {
public:
    explicit LocalModelSource(std::filesystem::path folder)
        : folder_(std::move(folder))
    { }

    std::filesystem::path fetch(const std::string&, const std::string&, const Progress&) override { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace llm
