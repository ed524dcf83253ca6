#pragma once

#include <cstddef>

namespace llm {

// A range of memory from mmap, unmapped with the object: a file's bytes mapped read-only and
// privately (how the tokenizer reads tokenizer.json and how a safetensors file is held when it is
// not copied), or the anonymous memory HugePageMemory places. Empty when default-made.
class MemoryMapping {
public:
    MemoryMapping() = default;
    // Takes over [data, data + size), a range mmap gave; nullptr takes nothing.
    MemoryMapping(void* data, std::size_t size) noexcept
        : data_(data)
        , size_(data ? size : 0)
    { }
    // Maps the first `size` bytes of the open descriptor `fd` read-only, which the caller still
    // closes; nothing for a size of 0. `populate` reads every page in with the call (one fault per
    // file instead of one per page). Throws llm::Error with the system's reason when it fails.
    static MemoryMapping ofFile(int fd, std::size_t size, bool populate);

    ~MemoryMapping();
    MemoryMapping(MemoryMapping&& other) noexcept;
    MemoryMapping& operator=(MemoryMapping&& other) noexcept;
    MemoryMapping(const MemoryMapping&) = delete;
    MemoryMapping& operator=(const MemoryMapping&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Asks the kernel to read the whole range ahead.
    void prefetch() const;

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace llm
