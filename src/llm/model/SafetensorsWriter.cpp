/*
 * Lays out a set of tensors in two passes over one sorted list: the first turns their sizes into
 * header offsets, the second has the callback stream the data in the same order. The header is
 * written before any data, so its sizes are promises, and each is checked against how far the
 * stream moved. After the file is opened, the error paths close it before they throw.
 */
#include "llm/model/SafetensorsWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "llm/Error.h"

namespace llm {

int64_t TensorSpec::byteSize() const
{
    // BF16 and F16 take the last case. F32 with shape {2, 3} gives 4 * 2 * 3 = 24; an empty shape
    // leaves the size of one element.
    int64_t n = dtype == "I64" ? 8 : dtype == "U32" || dtype == "F32" ? 4 : 2;
    for (int64_t d : shape)
        n *= d;
    return n;
}

void writeSafetensors(const std::filesystem::path& path, std::vector<TensorSpec> tensors,
                      const std::function<void(const TensorSpec&, std::FILE*)>& fill)
{
    std::sort(tensors.begin(), tensors.end(), [](const TensorSpec& a, const TensorSpec& b) { return a.name < b.name; });
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "mlx"}};
    int64_t offset = 0;
    for (const TensorSpec& t : tensors) {
        // Offsets count from the start of the data section, end exclusive: sizes 24 and 8 give [0,
        // 24] and [24, 32].
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.byteSize()}}};
        offset += t.byteSize();
    }
    std::string text = header.dump();
    // The outer % 8 leaves a multiple of 8 unpadded: 61 bytes get 3 spaces, 64 get none.
    text.append((8 - text.size() % 8) % 8, ' ');

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
    uint64_t n = text.size();
    unsigned char len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = static_cast<unsigned char>(n >> (8 * i));
    if (std::fwrite(len, 1, 8, f) != 8 || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        // Saved first, since fclose may change errno.
        const int error = errno;
        std::fclose(f);
        throw Error("cannot write " + path.string() + ": " + std::strerror(error));
    }
    for (const TensorSpec& t : tensors) {
        long before = std::ftell(f);
        try {
            fill(t, f);  // may throw, e.g. to stop a conversion
        } catch (...) {
            std::fclose(f);
            throw;
        }
        if (std::ferror(f)) {
            const int error = errno;
            std::fclose(f);
            throw Error("cannot write " + path.string() + ": " + std::strerror(error));
        }
        if (std::ftell(f) - before != t.byteSize()) {
            std::fclose(f);
            throw Error("wrong size written for " + t.name);
        }
    }
    // Buffered data may be flushed only here, so a full disk can first show as a failed close.
    if (std::fclose(f) != 0)
        throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
}

}  // namespace llm
