/*
 * Writes a loadable model folder by copying the configuration's sizes into the generator's shape,
 * then streaming random weights for each tensor that shape lists. The JSON goes out as given and
 * isn't compared with config, so callers must pass two forms of the same configuration.
 */
#include "GeneratedModel.h"

#include "RandomWeights.h"
#include "llm/model/SafetensorsWriter.h"

#include <fstream>
#include <stdexcept>

void writeGeneratedModel(const std::filesystem::path& dir, const llm::ModelConfig& config,
                         const std::string& configJson, std::uint64_t seed)
{
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // weights are written.
    std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << configJson;
    makemodel::ModelShape shape;
    shape.hidden = config.hiddenSize;
    shape.layers = config.numLayers;
    shape.heads = config.numHeads;
    shape.kvHeads = config.numKvHeads;
    shape.headDim = config.headDim;
    shape.ffn = config.intermediateSize;
    shape.vocab = config.vocabSize;
    shape.context = config.maxPositionEmbeddings;
    shape.groupSize = config.groupSize;
    shape.tied = config.tieWordEmbeddings;
    const makemodel::RandomWeights weights(shape, seed);
    makemodel::writeSafetensors(dir / "model.safetensors", weights.tensors(),
                                [&](const makemodel::TensorSpec& t, std::FILE* out) { weights.fill(t, out); });
}
