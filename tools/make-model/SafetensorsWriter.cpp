#include "SafetensorsWriter.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace makemodel {

int64_t TensorSpec::byteSize() const
{
    int64_t n = dtype == "U32" || dtype == "F32" ? 4 : 2;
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
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.byteSize()}}};
        offset += t.byteSize();
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
    uint64_t n = text.size();
    unsigned char len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = static_cast<unsigned char>(n >> (8 * i));
    std::fwrite(len, 1, 8, f);
    std::fwrite(text.data(), 1, text.size(), f);
    for (const TensorSpec& t : tensors) {
        long before = std::ftell(f);
        fill(t, f);
        if (std::ftell(f) - before != t.byteSize()) {
            std::fclose(f);
            throw std::runtime_error("wrong size written for " + t.name);
        }
    }
    if (std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace makemodel
