#pragma once

#include <string>

namespace makemodel {

// The shape and options of a generated model. Presets give tiny test shapes and the
// full Llama 3.2 3B shape; every field can be overridden from the command line.
struct ModelShape {
    int hidden = 128;
    int layers = 2;
    int heads = 4;
    int kvHeads = 4;
    int headDim = 32;
    int ffn = 256;
    int vocab = 512;
    int context = 131072;
    int groupSize = 64;
    bool tied = true;
    bool ropeScaling = true;
    float ropeFactor = 32.0f;
    float ropeTheta = 500000.0f;
    int ropeOriginalContext = 8192;  // original_max_position_embeddings of rope_scaling
    float ropeLowFreqFactor = 1.0f;  // low_freq_factor and high_freq_factor of rope_scaling
    float ropeHighFreqFactor = 4.0f;
    double rmsNormEps = 1e-5;
    std::string dtype = "BF16";  // of scales, biases and norm weights: BF16 or F16
    // false: the matrices are written as trained models publish them, in `dtype` (no packed
    // values, no quantization entry in config.json), for the 4-bit conversion to read.
    bool quantised = true;

    // "tiny", "tiny-gqa" (3 query heads per KV head, head_dim 64), "tiny-hd128",
    // "llama-3.2-3b". Returns false for an unknown name.
    static bool preset(const std::string& name, ModelShape& out);
};

}  // namespace makemodel
