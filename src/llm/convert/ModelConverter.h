#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace llm {

// Makes a 4-bit copy of an unquantised Llama model folder (the hub's layout: config.json,
// model.safetensors or its shards, tokenizer and template files) in the layout of the hub's
// MLX 4-bit repositories, which is what the runtime reads:
// - every projection of the layers, the embedding and an untied output projection become
//   <name>.weight (U32, packed), <name>.scales and <name>.biases (affine, groups of 64;
//   see quantizeAffine4), the scales as F16 for an F16 model and as BF16 otherwise;
// - the norms are kept as stored; a tied model's stored output projection and the rotary
//   tables some exports carry are left out, as the runtime does not read them;
// - config.json gains the quantization entry ("group_size" 64, "bits" 4, "mode" "affine"),
//   under both names the hub's tools write; its other fields stay as published;
// - the tokenizer, template and other small files are copied as published.
// The copy is written into a new folder beside `out` and renamed to `out` when complete, so
// `out` is either absent or whole. `out` must not exist yet. Throws llm::Error.
struct ConversionSummary {
    int quantizedMatrices = 0;
    int keptTensors = 0;
    int copiedFiles = 0;
    std::uintmax_t bytesWritten = 0;  // the weights file
};

// progress(done, total) is called from the converting thread after each tensor, with the
// tensors' bytes read so far and in all.
using ConversionProgress = std::function<void(std::uintmax_t done, std::uintmax_t total)>;

// Whether the folder's config.json carries no quantisation entry: its weights are as
// trained, and the runtime needs a 4-bit copy of it (convertModel) to run it. Throws
// llm::Error when config.json cannot be read as a JSON object.
bool needsConversion(const std::filesystem::path& modelDir);

ConversionSummary convertModel(const std::filesystem::path& from, const std::filesystem::path& out, int threads = 0,
                               const ConversionProgress& progress = {});

}  // namespace llm
