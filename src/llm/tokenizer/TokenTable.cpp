#include "llm/tokenizer/TokenTable.h"

#include "llm/Error.h"

namespace llm {

uint32_t TokenTable::hashOf(std::string_view bytes)
{
    // FNV-1a, then a final mix so short keys spread over the table.
    uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    return h;
}

void TokenTable::reserve(size_t tokens, size_t bytes)
{
    arena_.reserve(bytes);
    spans_.reserve(tokens);
    size_t capacity = 16;
    while (capacity < tokens * 2) capacity *= 2;
    if (capacity > slots_.size()) {
        auto old = std::move(slots_);
        slots_.assign(capacity, Slot{0, -1});
        for (const Slot& s : old)
            if (s.id >= 0) insert(s.hash, s.id);
    }
}

void TokenTable::grow()
{
    auto old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, -1});
    for (const Slot& s : old)
        if (s.id >= 0) insert(s.hash, s.id);
}

void TokenTable::insert(uint32_t hash, int32_t id)
{
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i].id < 0) {
            slots_[i] = {hash, id};
            return;
        }
    }
}

void TokenTable::add(int32_t id, std::string_view bytes)
{
    if (id < 0) throw Error("negative token id");
    if (arena_.size() + bytes.size() > UINT32_MAX) throw Error("vocabulary too large");
    if (static_cast<size_t>(id) >= spans_.size()) spans_.resize(id + 1);
    bool replacing = spans_[id].present;
    spans_[id] = {static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(bytes.size()), true};
    arena_.append(bytes);
    if (replacing || find(bytes)) return;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    insert(hashOf(bytes), id);
    ++count_;
}

std::optional<int32_t> TokenTable::find(std::string_view bytes) const
{
    if (slots_.empty()) return std::nullopt;
    uint32_t hash = hashOf(bytes);
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.id < 0) return std::nullopt;
        if (s.hash == hash && this->bytes(s.id) == bytes) return s.id;
    }
}

void MergeTable::reserve(size_t merges)
{
    size_t capacity = 16;
    while (capacity < merges * 2) capacity *= 2;
    if (capacity <= slots_.size()) return;
    auto old = std::move(slots_);
    slots_.assign(capacity, Slot{kEmpty, {0, 0}});
    mask_ = capacity - 1;
    for (const Slot& s : old)
        if (s.key != kEmpty) {
            size_t i = mix(s.key) & mask_;
            while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
}

void MergeTable::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void MergeTable::add(int32_t left, int32_t right, Merge merge)
{
    if ((count_ + 1) * 2 > slots_.size()) grow();
    uint64_t key = keyOf(left, right);
    size_t i = mix(key) & mask_;
    for (; slots_[i].key != kEmpty; i = (i + 1) & mask_)
        if (slots_[i].key == key) return;
    slots_[i] = {key, merge};
    ++count_;
}

}  // namespace llm
