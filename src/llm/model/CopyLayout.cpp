#include "llm/model/CopyLayout.h"

#include "llm/model/SafetensorsFile.h"

#include <vector>

namespace llm {
namespace {

constexpr std::size_t kCacheLine = 64;

std::size_t roundToLine(std::size_t bytes)
{
    return (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `scales` and `biases` are those of a matrix whose packed values have `rows` rows of
// `words` 32-bit words (8 values each, in groups of 64).
bool areGroupParameters(const TensorView* scales, const TensorView* biases, int64_t rows, int64_t words)
{
    const std::vector<int64_t> shape{rows, words / 8};
    return scales && biases && (scales->dtype == DType::BF16 || scales->dtype == DType::F16) &&
        biases->dtype == scales->dtype && scales->shape == shape && biases->shape == shape;
}

}  // namespace

CopyLayout::CopyLayout(const std::map<std::string, TensorView>& tensors, const std::vector<std::string>& fileOrder)
{
    auto find = [&](const std::string& name) -> const TensorView* {
        const auto it = tensors.find(name);
        return it == tensors.end() ? nullptr : &it->second;
    };
    // the 4-bit matrices, by the names of their three parts
    struct Matrix {
        std::string values, scales, biases;
        std::size_t rows, valueBytes, groupBytes;
    };
    std::vector<Matrix> matrices;
    const std::string valuesSuffix = ".weight";
    for (const auto& [name, values] : tensors) {
        if (!endsWith(name, valuesSuffix) || values.dtype != DType::U32 || values.shape.size() != 2 ||
            values.shape[0] == 0 || values.shape[1] == 0 || values.shape[1] % 8 != 0)
            continue;
        const std::string base = name.substr(0, name.size() - valuesSuffix.size());
        const TensorView* scales = find(base + ".scales");
        const TensorView* biases = find(base + ".biases");
        if (!areGroupParameters(scales, biases, values.shape[0], values.shape[1]))
            continue;
        const auto rows = static_cast<std::size_t>(values.shape[0]);
        matrices.push_back({name, base + ".scales", base + ".biases", rows, values.bytes / rows, scales->bytes / rows});
    }
    std::map<std::string, const Matrix*> matrixOf;
    for (const Matrix& m : matrices)
        for (const std::string* part : {&m.values, &m.scales, &m.biases})
            matrixOf[*part] = &m;
    // In the order of the file, so that each half of the file fills about one half of the
    // copy; a matrix takes its place where the first of its parts lies.
    for (const std::string& name : fileOrder) {
        if (places_.count(name))
            continue;
        const auto it = matrixOf.find(name);
        if (it == matrixOf.end()) {
            places_[name] = Place{reserve(tensors.at(name).bytes), 0, 0};
            continue;
        }
        const Matrix& m = *it->second;
        const std::size_t stride = roundToLine(m.valueBytes + 2 * m.groupBytes);
        const std::size_t region = reserve(m.rows * stride);
        places_[m.values] = Place{region, m.valueBytes, stride};
        places_[m.scales] = Place{region + m.valueBytes, m.groupBytes, stride};
        places_[m.biases] = Place{region + m.valueBytes + m.groupBytes, m.groupBytes, stride};
    }
}

std::size_t CopyLayout::reserve(std::size_t bytes)
{
    const std::size_t at = size_;
    size_ += roundToLine(bytes);
    return at;
}

}  // namespace llm
