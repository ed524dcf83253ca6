#include "llm/tokenizer/TokenTable.h"

#include "llm/Error.h"

#include <array>
#include <new>

#include <sys/mman.h>

namespace llm {

void* allocateHugePages(size_t bytes)
{
    constexpr size_t hugePage = size_t{2} << 20;
    if (bytes < hugePage) {
        if (void* p = std::malloc(bytes ? bytes : 1))
            return p;
        throw std::bad_alloc();
    }
    size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* p = std::aligned_alloc(hugePage, rounded);
    if (!p)
        throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the table works on small pages
    return p;
}

uint32_t TokenTable::hashOf(std::string_view bytes)
{
    // FNV-1a, then a final mix so short keys spread over the table.
    uint32_t h = 2166136261u;
    for (unsigned char c : bytes)
        h = (h ^ c) * 16777619u;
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
    while (capacity < tokens * 2)
        capacity *= 2;
    if (capacity > slots_.size()) {
        auto old = std::move(slots_);
        slots_.assign(capacity, Slot{0, -1, 0, 0});
        for (const Slot& s : old)
            if (s.id >= 0)
                insert(s);
    }
}

void TokenTable::grow()
{
    auto old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, -1, 0, 0});
    for (const Slot& s : old)
        if (s.id >= 0)
            insert(s);
}

void TokenTable::insert(const Slot& slot)
{
    size_t mask = slots_.size() - 1;
    for (size_t i = slot.hash & mask;; i = (i + 1) & mask) {
        if (slots_[i].id < 0) {
            slots_[i] = slot;
            return;
        }
    }
}

void TokenTable::add(int32_t id, std::string_view bytes)
{
    if (id < 0)
        throw Error("negative token id");
    if (arena_.size() + bytes.size() > UINT32_MAX)
        throw Error("vocabulary too large");
    if (static_cast<size_t>(id) >= spans_.size())
        spans_.resize(id + 1);
    auto offset = static_cast<uint32_t>(arena_.size());
    auto length = static_cast<uint32_t>(bytes.size());
    spans_[id] = {offset, length, true};
    arena_.append(bytes);
    uint32_t hash = hashOf(bytes);
    if (find(bytes, hash))
        return;  // bytes already indexed (under this id or an earlier one)
    if ((count_ + 1) * 2 > slots_.size())
        grow();
    insert({hash, id, offset, length});
    ++count_;
}

void TokenTable::addUnindexed(int32_t id, std::string_view bytes)
{
    if (id < 0)
        throw Error("negative token id");
    if (arena_.size() + bytes.size() > UINT32_MAX)
        throw Error("vocabulary too large");
    if (static_cast<size_t>(id) >= spans_.size())
        spans_.resize(id + 1);
    spans_[id] = {static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(bytes.size()), true};
    arena_.append(bytes);
}

void TokenTable::reindex()
{
    size_t present = 0;
    for (const Span& span : spans_)
        present += span.present;
    size_t capacity = 16;
    while (capacity < present * 2)
        capacity *= 2;
    slots_.assign(capacity, Slot{0, -1, 0, 0});
    count_ = 0;
    // Hashes run a few tokens ahead of the inserts, with their slots prefetched.
    constexpr size_t ahead = 16;
    std::array<uint32_t, 2 * ahead> hashes{};
    const size_t n = spans_.size();
    for (size_t i = 0; i < n + ahead; ++i) {
        if (i < n && spans_[i].present) {
            hashes[i % hashes.size()] = hashOf(bytes(static_cast<int32_t>(i)));
            prefetch(hashes[i % hashes.size()]);
        }
        if (size_t j = i - ahead; i >= ahead && spans_[j].present) {
            auto id = static_cast<int32_t>(j);
            uint32_t hash = hashes[j % hashes.size()];
            if (find(bytes(id), hash))
                continue;
            insert({hash, id, spans_[j].offset, spans_[j].length});
            ++count_;
        }
    }
}

std::optional<int32_t> TokenTable::find(std::string_view bytes, uint32_t hash) const
{
    if (slots_.empty())
        return std::nullopt;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.id < 0)
            return std::nullopt;
        if (s.hash == hash && s.length == bytes.size() && std::string_view(arena_.data() + s.offset, s.length) == bytes)
            return s.id;
    }
}

// Linear probing up to a load of 3/4: the 280k merges of a 128k vocabulary
// fit 512k slots (8 MB) instead of 16 MB.
void MergeTable::reserve(size_t merges)
{
    size_t capacity = 16;
    while (capacity * 3 < merges * 4)
        capacity *= 2;
    if (capacity <= slots_.size())
        return;
    auto old = std::move(slots_);
    slots_.assign(capacity, Slot{kEmpty, {0, 0}});
    mask_ = capacity - 1;
    for (const Slot& s : old)
        if (s.key != kEmpty) {
            size_t i = mix(s.key) & mask_;
            while (slots_[i].key != kEmpty)
                i = (i + 1) & mask_;
            slots_[i] = s;
        }
}

void MergeTable::grow()
{
    reserve(slots_.empty() ? 8 : slots_.size() * 3 / 2);
}

void MergeTable::add(int32_t left, int32_t right, Merge merge)
{
    if ((count_ + 1) * 4 > slots_.size() * 3)
        grow();
    uint64_t key = keyOf(left, right);
    size_t i = mix(key) & mask_;
    for (; slots_[i].key != kEmpty; i = (i + 1) & mask_)
        if (slots_[i].key == key)
            return;
    slots_[i] = {key, merge};
    ++count_;
}

}  // namespace llm
