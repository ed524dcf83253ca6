#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace llm {

// The Llama 3 hyper-parameters of a model repository, as read from its config.json.
// Only 4-bit affine ("MLX") quantised models are supported; fromJson rejects the rest
// with a readable llm::Error.
struct ModelConfig {
    int hiddenSize = 0;  // model width (dim)
    int numLayers = 0;  // transformer blocks
    int numHeads = 0;  // query heads
    int numKvHeads = 0;  // key/value heads (grouped-query attention)
    int headDim = 0;  // width of one head (head_dim, or hidden / heads)
    int intermediateSize = 0;  // MLP hidden width
    int vocabSize = 0;  // rows of the embedding and of the output projection
    int maxPositionEmbeddings = 0;  // context length
    float rmsNormEps = 1e-5f;
    float ropeTheta = 10000.0f;

    // rope_scaling of type "llama3"; absent when hasRopeScaling is false.
    bool hasRopeScaling = false;
    float ropeFactor = 1.0f;
    float ropeLowFreqFactor = 1.0f;
    float ropeHighFreqFactor = 4.0f;
    int ropeOriginalMaxPositions = 8192;

    bool tieWordEmbeddings = false;  // output projection = the (quantised) embedding
    int groupSize = 64;  // quantization.group_size
    int bits = 4;  // quantization.bits

    std::vector<int32_t> eosTokenIds;  // eos_token_id (an int or a list)

    // Parses and checks the text of a config.json. Throws llm::Error.
    static ModelConfig fromJson(const std::string& text);
    // Reads <modelDir>/config.json. Throws llm::Error naming the file.
    static ModelConfig fromFile(const std::filesystem::path& configFile);
};

}  // namespace llm
