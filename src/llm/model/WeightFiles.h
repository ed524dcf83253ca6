#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "llm/model/SafetensorsFile.h"

namespace llm {

// The mapped safetensors files of a model directory: model.safetensors, or the shards
// named in model.safetensors.index.json. Gives every tensor by name, whichever file holds it.
class WeightFiles {
public:
    // Throws llm::Error naming the file at fault.
    static std::unique_ptr<WeightFiles> open(const std::filesystem::path& modelDir,
                                             SafetensorsFile::Residence residence = SafetensorsFile::bestResidence());

    // nullptr when absent.
    const TensorView* find(const std::string& name) const;
    const std::map<std::string, const TensorView*>& all() const { return byName_; }
    std::size_t totalBytes() const;
    void prefetch() const;

private:
    void add(std::unique_ptr<SafetensorsFile> file);

    std::vector<std::unique_ptr<SafetensorsFile>> files_;
    std::map<std::string, const TensorView*> byName_;
};

}  // namespace llm
