#pragma once

#include "llm/model/ModelConfig.h"

#include <cstdint>
#include <filesystem>
#include <string>

// A model folder made for a configuration: its config.json as given, and random weights of
// exactly the shapes the configuration describes (the model generator's, tools/make-model), so
// that the runtime loads it whatever the shapes.
void writeGeneratedModel(const std::filesystem::path& dir, const llm::ModelConfig& config,
                         const std::string& configJson, std::uint64_t seed);
