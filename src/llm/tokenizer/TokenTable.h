#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

void* allocateHugePages(size_t bytes);  // throws std::bad_alloc

// Allocator of the large lookup tables below: blocks of 2 MB and more are
// aligned to 2 MB and marked for transparent huge pages, so a table of several
// MB costs a few page faults and TLB entries instead of thousands.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept
    { }
    T* allocate(size_t n) { return static_cast<T*>(allocateHugePages(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept
    {
        return true;
    }
};

// The tokens of a vocabulary: id -> bytes and bytes -> id. All bytes live in
// one arena and the index is an open-addressing table whose slots hold the
// hash, offset and length, so a lookup touches one slot and the bytes.
// Loading looks up about a million strings; it computes hashes ahead and
// prefetches their slots (hashOf / prefetch / find with a hash).
class TokenTable {
public:
    void reserve(size_t tokens, size_t bytes);
    // Adds a token; a second token with the same bytes keeps the first in the
    // index (both keep their bytes).
    void add(int32_t id, std::string_view bytes);
    // For loading a whole vocabulary: addUnindexed() stores the bytes only, then
    // reindex() builds the index of every token at once, the lowest id first
    // where two share their bytes.
    void addUnindexed(int32_t id, std::string_view bytes);
    void reindex();
    std::optional<int32_t> find(std::string_view bytes) const { return find(bytes, hashOf(bytes)); }
    std::optional<int32_t> find(std::string_view bytes, uint32_t hash) const;
    static uint32_t hashOf(std::string_view bytes);
    void prefetch(uint32_t hash) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    bool has(int32_t id) const { return id >= 0 && static_cast<size_t>(id) < spans_.size() && spans_[id].present; }
    std::string_view bytes(int32_t id) const { return {arena_.data() + spans_[id].offset, spans_[id].length}; }
    size_t idSpace() const { return spans_.size(); }
    size_t size() const { return count_; }

private:
    struct Span {
        uint32_t offset = 0;
        uint32_t length = 0;
        bool present = false;
    };
    struct Slot {
        uint32_t hash;
        int32_t id;  // -1: empty
        uint32_t offset;
        uint32_t length;
    };
    void grow();
    void insert(const Slot& slot);

    std::string arena_;
    std::vector<Span> spans_;
    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    size_t count_ = 0;
};

// The BPE merges: (left id, right id) -> rank and resulting id, in an
// open-addressing table.
class MergeTable {
public:
    struct Merge {
        int32_t rank;
        int32_t result;
    };
    void reserve(size_t merges);
    void add(int32_t left, int32_t right, Merge merge);  // the first of duplicates wins
    void prefetch(int32_t left, int32_t right) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[mix(keyOf(left, right)) & mask_], 1);
    }
    const Merge* find(int32_t left, int32_t right) const
    {
        if (slots_.empty())
            return nullptr;
        uint64_t key = keyOf(left, right);
        for (size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key)
                return &s.merge;
            if (s.key == kEmpty)
                return nullptr;
        }
    }

private:
    struct Slot {
        uint64_t key;
        Merge merge;
    };
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    static uint64_t keyOf(int32_t l, int32_t r)
    {
        return (static_cast<uint64_t>(static_cast<uint32_t>(l)) << 32) | static_cast<uint32_t>(r);
    }
    static size_t mix(uint64_t k)
    {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return static_cast<size_t>(k);
    }
    void grow();

    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace llm
