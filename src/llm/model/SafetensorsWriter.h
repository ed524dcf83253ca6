#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace llm {

struct TensorSpec {
    std::string name;
    std::string dtype;  // "U32", "BF16", "F16", "F32", "I64"
    std::vector<int64_t> shape;

    int64_t byteSize() const;
};

// Writes one safetensors file, as the hub's MLX repositories lay them out: the 8-byte little-endian header length, the JSON header
// (names sorted, offsets increasing, padded with spaces to 8 bytes), then each tensor's
// data in order, streamed by `fill`, which must write exactly byteSize() bytes. Throws
// llm::Error when the file cannot be written.
void writeSafetensors(const std::filesystem::path& path, std::vector<TensorSpec> tensors,
                      const std::function<void(const TensorSpec&, std::FILE*)>& fill);

}  // namespace llm
