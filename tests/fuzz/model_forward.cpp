// config.json, then the model it describes: random weights of exactly the configuration's shapes
// are written beside it (the model generator's), the folder is loaded as the app loads one, and
// one prompt step and one generated token run. Configurations drawn at random rarely match any
// weights; made from the configuration, every one the reader accepts reaches the forward pass.
// Besides crashes, the logits must be finite: random weights keep activations of a sensible size.
// Shapes are kept small (a million weights at most), so that each input takes milliseconds.
#include "GeneratedModel.h"
#include "ScratchFile.h"

#include "llm/Error.h"
#include "llm/model/LlamaModel.h"
#include "llm/model/ModelConfig.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMaxWeights = 1 << 20;
constexpr int kMaxLayers = 4;

bool isSmall(const llm::ModelConfig& c)
{
    const std::int64_t attention = std::int64_t{c.hiddenSize} * (c.numHeads + c.numKvHeads) * c.headDim * 2;
    const std::int64_t mlp = std::int64_t{c.hiddenSize} * c.intermediateSize * 3;
    const std::int64_t embedding = std::int64_t{c.vocabSize} * c.hiddenSize * (c.tieWordEmbeddings ? 1 : 2);
    return c.numLayers <= kMaxLayers && c.hiddenSize <= 4096 && c.intermediateSize <= 16384 && c.vocabSize <= 16384 &&
        c.numHeads * c.headDim <= 4096 && embedding + c.numLayers * (attention + mlp) <= kMaxWeights;
}

void expectFinite(std::span<const float> logits, int vocab)
{
    if (logits.size() != std::size_t(vocab))
        std::abort();
    for (const float logit : logits)
        if (!std::isfinite(logit))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    llm::ModelConfig c;
    try {
        c = llm::ModelConfig::fromJson(text);
    } catch (const llm::Error&) {
        return 0;
    }
    if (!isSmall(c))
        return 0;
    writeGeneratedModel(ScratchFile::folder(), c, text, size);

    std::unique_ptr<llm::LlamaModel> model;
    try {
        model = llm::LlamaModel::load(ScratchFile::folder(), 1);
    } catch (const llm::Error&) {
        std::abort();  // weights made for the configuration the reader accepted, yet refused
    }
    // A few tokens from the text, in the vocabulary.
    std::vector<int32_t> tokens;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 5); ++i)
        tokens.push_back(int32_t(data[i] % c.vocabSize));
    if (tokens.empty())
        tokens.push_back(0);
    const auto state = model->newState();
    try {
        expectFinite(model->forward(*state, tokens), c.vocabSize);
        expectFinite(model->forwardOne(*state, tokens.back()), c.vocabSize);
    } catch (const llm::Error&) {
        // A context of fewer positions than the tokens, or too little memory for its cache.
        if (std::size_t(c.maxPositionEmbeddings) >= tokens.size() + 1)
            std::abort();
    }
    return 0;
}
