#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "llm/MemoryMapping.h"
#include "llm/model/HugePageMemory.h"

namespace llm {

enum class DType { U32, BF16, F16, F32, I64 };

// Bytes per element; names as in the safetensors header.
std::size_t dtypeSize(DType t);
const char* dtypeName(DType t);

// One tensor inside a file held in memory (copied or mapped): a read-only view of its
// little-endian data.
struct TensorView {
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const std::byte* data = nullptr;
    std::size_t bytes = 0;
};

// A safetensors file held read-only in memory. The constructor checks the whole header before
// it reads the data: its length, the JSON, each entry's dtype, shape and offsets (inside the
// file, size = dtype x shape, no two tensors overlapping), and throws llm::Error with the file
// name and the fault otherwise.
class SafetensorsFile {
public:
    // Where the data lives. Copied: read once into anonymous memory on huge pages (every
    // generated token streams all the weights, and with the 4 KiB pages of a file mapping the
    // page walks cost as much as the reading on some machines), the data starting on a cache
    // line. Mapped: the file mapped privately, never copied, its pages shared with the
    // kernel's page cache.
    enum class Residence { Copied, Mapped };
    // Copied where the kernel offers huge pages, Mapped otherwise.
    static Residence bestResidence();

    explicit SafetensorsFile(const std::filesystem::path& path, Residence residence = bestResidence());
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::size_t fileSize() const { return size_; }
    const std::map<std::string, TensorView>& tensors() const { return tensors_; }

    Residence residence() const { return residence_; }
    // Asks the kernel to read a mapped file's data ahead (the weights are read in full at once).
    void prefetch() const;

private:
    // Where a copy puts the start of the data (see copy()).
    static constexpr std::size_t kDataAlignment = 64;

    // The file's first bytes: the header's length and the header; throws if the length is
    // out of bounds.
    std::vector<unsigned char> readHeader(int fd) const;
    // Checks the header and fills tensors_, without data yet: returns each view and where its
    // data starts in the data section.
    std::vector<std::pair<TensorView*, std::size_t>> parseHeader(const std::vector<unsigned char>& bytes);
    void copy(int fd, std::size_t dataStart);

    std::filesystem::path path_;
    Residence residence_;
    void* map_ = nullptr;  // the data: mapping_'s, or copy_'s memory
    MemoryMapping mapping_;
    HugePageMemory copy_;
    std::size_t size_ = 0;
    std::map<std::string, TensorView> tensors_;
};

}  // namespace llm
