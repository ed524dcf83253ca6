#include "llm/model/WeightFiles.h"

#include <set>

#include <nlohmann/json.hpp>

#include "llm/Error.h"
#include "llm/ModelFile.h"

namespace llm {

std::unique_ptr<WeightFiles> WeightFiles::open(const std::filesystem::path& modelDir, SafetensorsFile::Residence residence)
{
    auto files = std::unique_ptr<WeightFiles>(new WeightFiles);
    const auto single = modelDir / "model.safetensors";
    const auto index = modelDir / "model.safetensors.index.json";
    if (std::filesystem::exists(single)) {
        files->add(std::make_unique<SafetensorsFile>(single, residence));
        return files;
    }
    if (!std::filesystem::exists(index))
        throw Error("no model.safetensors or model.safetensors.index.json in " + modelDir.string());

    std::map<std::string, std::string> weightMap;
    try {
        nlohmann::json j = nlohmann::json::parse(modelfile::read(index, modelfile::kMaxSmallFileBytes));
        for (const auto& [name, file] : j.at("weight_map").items())
            weightMap[name] = file.get<std::string>();
    } catch (const std::exception& e) {
        throw Error(std::string("error reading model.safetensors.index.json: ") + e.what());
    }
    std::set<std::string> shardNames;
    for (const auto& [name, file] : weightMap) {
        if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
            throw Error("model.safetensors.index.json names an invalid file \"" + file + "\"");
        shardNames.insert(file);
    }
    for (const std::string& shard : shardNames)
        files->add(std::make_unique<SafetensorsFile>(modelDir / shard, residence));
    for (const auto& [name, file] : weightMap) {
        const TensorView* t = files->find(name);
        bool inFile = false;
        for (const auto& f : files->files_)
            if (f->path().filename() == file && f->tensors().count(name))
                inFile = true;
        if (!t || !inFile)
            throw Error("tensor " + name + " is listed in model.safetensors.index.json but missing from " + file);
    }
    return files;
}

void WeightFiles::add(std::unique_ptr<SafetensorsFile> file)
{
    for (const auto& [name, view] : file->tensors())
        if (!byName_.emplace(name, &view).second)
            throw Error("tensor " + name + " is stored twice (again in " + file->path().filename().string() + ")");
    files_.push_back(std::move(file));
}

const TensorView* WeightFiles::find(const std::string& name) const
{
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

std::size_t WeightFiles::totalBytes() const
{
    std::size_t n = 0;
    for (const auto& f : files_)
        n += f->fileSize();
    return n;
}

void WeightFiles::prefetch() const
{
    for (const auto& f : files_)
        f->prefetch();
}

}  // namespace llm
