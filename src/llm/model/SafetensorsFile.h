#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace llm {

enum class DType { U32, BF16, F16, F32 };

// Bytes per element; names as in the safetensors header.
std::size_t dtypeSize(DType t);
const char* dtypeName(DType t);

// One tensor inside a mapped file: a read-only view of its little-endian data.
struct TensorView {
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const std::byte* data = nullptr;
    std::size_t bytes = 0;
};

// A safetensors file mapped read-only into memory (the data is never copied). The
// constructor checks the whole header: its length, the JSON, each entry's dtype,
// shape and offsets (inside the file, size = dtype x shape, no two tensors overlapping),
// and throws llm::Error with the file name and the fault otherwise.
class SafetensorsFile {
public:
    explicit SafetensorsFile(const std::filesystem::path& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::size_t fileSize() const { return size_; }
    const std::map<std::string, TensorView>& tensors() const { return tensors_; }

    // Asks the kernel to read the mapped data ahead (the weights are read in full at once).
    void prefetch() const;

private:
    void parseHeader();

    std::filesystem::path path_;
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::map<std::string, TensorView> tensors_;
};

}  // namespace llm
