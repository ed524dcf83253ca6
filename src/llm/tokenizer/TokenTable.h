#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// The tokens of a vocabulary: id -> bytes and bytes -> id. All bytes live in
// one arena and the index is an open-addressing table, so loading 128k tokens
// and looking them up costs about one cache miss each.
class TokenTable {
public:
    void reserve(size_t tokens, size_t bytes);
    // Adds a token; a second token with the same bytes keeps the first in the
    // index (both keep their bytes).
    void add(int32_t id, std::string_view bytes);
    std::optional<int32_t> find(std::string_view bytes) const;
    bool has(int32_t id) const { return id >= 0 && static_cast<size_t>(id) < spans_.size() && spans_[id].present; }
    std::string_view bytes(int32_t id) const
    {
        return {arena_.data() + spans_[id].offset, spans_[id].length};
    }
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
    };
    void grow();
    void insert(uint32_t hash, int32_t id);
    static uint32_t hashOf(std::string_view bytes);

    std::string arena_;
    std::vector<Span> spans_;
    std::vector<Slot> slots_;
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
    const Merge* find(int32_t left, int32_t right) const
    {
        if (slots_.empty()) return nullptr;
        uint64_t key = keyOf(left, right);
        for (size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.merge;
            if (s.key == kEmpty) return nullptr;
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

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace llm
