#pragma once

#include <filesystem>
#include <string>

namespace llm {

// The hyper-parameters of a BERT encoder, from its config.json ("model_type": "bert"). Only
// what the forward pass runs is accepted: absolute positions and the exact GELU; fromJson
// refuses the rest with a readable llm::Error.
struct BertConfig {
    int hiddenSize = 0;
    int numLayers = 0;
    int numHeads = 0;
    int intermediateSize = 0;
    int vocabSize = 0;
    int maxPositions = 0;  // max_position_embeddings
    int typeVocabSize = 0;
    float layerNormEps = 1e-12f;

    int headDim() const { return hiddenSize / numHeads; }

    static BertConfig fromJson(const std::string& text);
    // Throws llm::Error naming the file.
    static BertConfig fromFile(const std::filesystem::path& configFile);
};

}  // namespace llm
