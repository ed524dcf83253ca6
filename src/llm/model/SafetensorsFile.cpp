/*
 * Opens a safetensors file, checks its JSON header and gives each tensor a view into the data. The
 * constructor sets the order: readHeader fetches the header, parseHeader validates the entries and
 * stores them in tensors_, and only then is the file copied into memory or mapped. The data
 * pointers are filled in last, because map_ is not known earlier. Failures on the way are rethrown
 * with the file's name.
 */
#include "llm/model/SafetensorsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "llm/Error.h"
#include "llm/MemoryMapping.h"
#include "llm/ModelFile.h"

namespace llm {

std::size_t dtypeSize(DType t)
{
    switch (t) {
    case DType::U32:
    case DType::F32: return 4;
    case DType::BF16:
    case DType::F16: return 2;
    case DType::I64: return 8;
    }
    // Reached only by a value that no case above lists.
    return 0;
}

const char* dtypeName(DType t)
{
    switch (t) {
    case DType::U32: return "U32";
    case DType::BF16: return "BF16";
    case DType::F16: return "F16";
    case DType::F32: return "F32";
    case DType::I64: return "I64";
    }
    return "?";
}

namespace {

// Reads `bytes` bytes at `at` of the file into `to`; returns what went wrong, or nothing.
std::string readFully(int fd, unsigned char* to, std::size_t bytes, std::size_t at)
{
    // pread may deliver less than asked, so the loop advances until nothing is left. It takes its
    // offset as an argument and leaves the descriptor's position alone, which lets two threads
    // read through one fd.
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, to, std::min<std::size_t>(bytes, 16 << 20), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::string("cannot read it: ") + std::strerror(errno);
        // Zero means end of file; without this exit the loop would repeat the same read forever.
        if (got == 0)
            return "the file became shorter while it was read";
        to += got;
        at += static_cast<std::size_t>(got);
        bytes -= static_cast<std::size_t>(got);
    }
    return {};
}

// Called for each tensor in the header, so one tensor of another type refuses the whole file, even
// if no model asks for it.
DType parseDtype(const std::string& name, const std::string& tensor)
{
    if (name == "U32")
        return DType::U32;
    if (name == "BF16")
        return DType::BF16;
    if (name == "F16")
        return DType::F16;
    if (name == "F32")
        return DType::F32;
    if (name == "I64")
        return DType::I64;
    throw Error("tensor " + tensor + " has the unsupported type " + name);
}

}  // namespace

SafetensorsFile::Residence SafetensorsFile::bestResidence()
{
    return HugePageMemory::available() ? Residence::Copied : Residence::Mapped;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path, Residence residence)
    : path_(path)
    , residence_(residence)
{
    // -1 means nothing is open, so the handler below closes only a descriptor that is still held.
    int fd = -1;
    try {
        fd = modelfile::open(path, SIZE_MAX, size_);
        // The header is read and checked before the data, so that a damaged file is refused
        // at once, without reading or holding its gigabytes first.
        const std::vector<unsigned char> header = readHeader(fd);
        // The returned bytes include the 8-byte length prefix, so their count is also the file
        // offset of the data: a header of 1000 bytes puts it at 1008.
        const std::size_t dataStart = header.size();
        const std::vector<std::pair<TensorView*, std::size_t>> places = parseHeader(header);
        if (residence_ == Residence::Copied) {
            copy(fd, dataStart);
        } else {
            try {
                mapping_ = MemoryMapping::ofFile(fd, size_, false);
            } catch (const Error& e) {
                throw Error(std::string("cannot map it: ") + e.what());
            }
            map_ = mapping_.data();
        }
        ::close(fd);
        fd = -1;
        // Header offsets count from the start of the data, while map_ stands for byte 0 of the
        // file in both residences. With data at 1008, offset 64 is file byte 1072.
        for (const auto& [view, offset] : places)
            view->data = static_cast<const std::byte*>(map_) + dataStart + offset;
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        rethrowWithContext("error reading " + path.filename().string());
    }
}

SafetensorsFile::~SafetensorsFile() = default;

// For example, with an alignment of 64 and dataStart 1008, the remainder is 48 and lead is 16,
// which puts the data at 1024. This relies on copy_.data() being aligned at least that far itself.
void SafetensorsFile::copy(int fd, std::size_t dataStart)
{
    // The data starts right after the header, whose length the hub's 4-bit files leave
    // unrounded (their data starts at any byte), while a Llama's tensors are all whole cache
    // lines long. The copy starts `lead` bytes into its memory so that the data, and with it
    // every tensor, starts on a cache line: a product's vector loads then never straddle two
    // lines (a generated token read the weights slower when they did: `ondrel-cli bench -t 1
    // -p 0`, figures in bench/FIGURES.md).
    const std::size_t lead = (kDataAlignment - dataStart % kDataAlignment) % kDataAlignment;
    try {
        copy_ = HugePageMemory(size_ + lead);
    } catch (const std::bad_alloc&) {
        throw Error("not enough memory to hold it (" + std::to_string(size_ >> 20) + " MB)");
    }
    // Two readers in parallel: filling fresh memory is bound by its page faults as much as
    // by the copying.
    auto* bytes = static_cast<unsigned char*>(copy_.data()) + lead;
    // Rounding up can pass the end of a small file. With a unit of 2 MB, a 3 MB file is split into
    // 2 and 1 MB, while a 1 MB file is read by this thread alone.
    const std::size_t half = HugePageMemory::roundUp(size_ / 2);
    std::string failure;
    // Errors come back as text because an exception leaving the second thread's function would end
    // the process.
    auto read = [&](std::size_t begin, std::size_t end, std::string& error) {
        error = readFully(fd, bytes + begin, end - begin, begin);
    };
    std::string secondFailure;
    std::thread second;
    if (half < size_)
        second = std::thread(read, half, size_, std::ref(secondFailure));
    read(0, std::min(half, size_), failure);
    // The join must come before secondFailure is read or an error is thrown: the thread writes to
    // local variables, and destroying a joinable std::thread terminates the program.
    if (second.joinable())
        second.join();
    if (failure.empty())
        failure = secondFailure;
    if (!failure.empty())
        throw Error(failure);
    // Only after both readers are done, since they write through this memory.
    copy_.makeReadOnly();
    map_ = bytes;
}

// Acts on the mapping, which the constructor sets only for Mapped; a copied file has been read in
// full by then.
void SafetensorsFile::prefetch() const
{
    mapping_.prefetch();
}

std::vector<unsigned char> SafetensorsFile::readHeader(int fd) const
{
    auto readAt = [fd](unsigned char* to, std::size_t bytes, std::size_t at) {
        if (const std::string failure = readFully(fd, to, bytes, at); !failure.empty())
            throw Error(failure);
    };
    // Also keeps size_ - 8 below from wrapping around.
    if (size_ < 8)
        throw Error("the file is too short (" + std::to_string(size_) + " bytes)");
    std::vector<unsigned char> bytes(8);
    readAt(bytes.data(), 8, 0);
    uint64_t headerLen = 0;
    // The length is little-endian and is assembled byte by byte, whatever the host's byte order:
    // 0x10, 0x02 and six zeros give 16 + 2 * 256 = 528.
    for (int i = 0; i < 8; ++i)
        headerLen |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    // The format's own bound on the header; real headers take tens of kilobytes.
    constexpr uint64_t kMaxHeaderBytes = 100'000'000;
    if (headerLen > kMaxHeaderBytes)
        throw Error("the header length (" + std::to_string(headerLen) + " bytes) is over the format's limit of " +
                    std::to_string(kMaxHeaderBytes) + " bytes; the file is damaged");
    // Both bounds are checked before the resize, so a damaged length cannot request a huge buffer.
    if (headerLen > size_ - 8)
        throw Error("the header length (" + std::to_string(headerLen) + " bytes) runs past the end of the file (" +
                    std::to_string(size_) + " bytes); the file is damaged or incomplete");
    bytes.resize(8 + headerLen);
    readAt(bytes.data() + 8, headerLen, 8);
    return bytes;
}

// Returns pointers to the entries of tensors_, so these must stay in place until the constructor
// has set their data.
std::vector<std::pair<TensorView*, std::size_t>> SafetensorsFile::parseHeader(const std::vector<unsigned char>& bytes)
{
    const std::size_t headerLen = bytes.size() - 8;
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(reinterpret_cast<const char*>(bytes.data() + 8),
                                       reinterpret_cast<const char*>(bytes.data() + 8 + headerLen));
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string("the header is not valid JSON (") + e.what() + ")");
    }
    if (!header.is_object())
        throw Error("the header is not a JSON object");

    const std::size_t dataSize = size_ - bytes.size();
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<std::pair<TensorView*, std::size_t>> places;  // each view and where its data starts
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__")
            continue;
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets") || !entry["dtype"].is_string() || !entry["shape"].is_array() ||
            !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2)
            throw Error("the header entry of " + name + " is malformed");
        TensorView view;
        view.dtype = parseDtype(entry["dtype"].get<std::string>(), name);
        // Starting at 1 makes an empty shape a single element.
        uint64_t count = 1;
        for (const auto& d : entry["shape"]) {
            if (!d.is_number_unsigned())
                throw Error("tensor " + name + " has an invalid shape");
            uint64_t dim = d.get<uint64_t>();
            // Dividing first avoids an overflowing product: 2^40 times 2^10 is refused because
            // 2^40 exceeds 2^48 / 2^10. As count stays within 2^48, multiplying by an element size
            // of up to 8 also fits in 64 bits.
            if (dim != 0 && count > (uint64_t(1) << 48) / dim)
                throw Error("tensor " + name + " has an invalid shape");
            count *= dim;
            view.shape.push_back(static_cast<int64_t>(dim));
        }
        const auto& off = entry["data_offsets"];
        if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
            throw Error("tensor " + name + " has invalid data offsets");
        uint64_t begin = off[0].get<uint64_t>(), end = off[1].get<uint64_t>();
        // With begin no greater than end, the subtraction below cannot wrap, and checking end
        // bounds both.
        if (begin > end || end > dataSize)
            throw Error("tensor " + name + " lies outside the file (data offsets " + std::to_string(begin) + ".." +
                        std::to_string(end) + ", " + std::to_string(dataSize) +
                        " bytes of data); the file is damaged or incomplete");
        // A U32 tensor of shape [4096, 512] must span exactly 2097152 * 4 = 8388608 bytes.
        if (end - begin != count * dtypeSize(view.dtype))
            throw Error("tensor " + name + " takes " + std::to_string(end - begin) +
                        " bytes but its type and shape need " + std::to_string(count * dtypeSize(view.dtype)));
        view.bytes = end - begin;
        // An empty tensor occupies nothing; kept in the list, an empty range at 8 would count as
        // overlapping 0..16.
        if (view.bytes)
            ranges.emplace_back(begin, end);
        places.emplace_back(&tensors_.emplace(name, std::move(view)).first->second, begin);
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap. Ranges 0..64 and
    // 64..128 may touch, but 0..64 and 32..96 are refused; gaps are accepted.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            throw Error("two tensors overlap in the file");
    return places;
}

}  // namespace llm
