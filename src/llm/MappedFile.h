#pragma once

#include <cstddef>

namespace llm {

// A file's bytes mapped read-only and privately, unmapped with the object: how the tokenizer
// reads tokenizer.json and how a safetensors file is held when it is not copied. Empty when
// default-made or mapped from an empty file.
class MappedFile {
public:
    MappedFile() = default;
    // Maps the first `size` bytes of the open descriptor `fd`, which the caller still closes.
    // `populate` reads every page in with the call (one fault per file instead of one per page).
    // Throws llm::Error with the system's reason when the mapping fails.
    MappedFile(int fd, std::size_t size, bool populate);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* data() const { return static_cast<const std::byte*>(data_); }
    std::size_t size() const { return size_; }
    // Asks the kernel to read the whole mapping ahead.
    void prefetch() const;

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace llm
