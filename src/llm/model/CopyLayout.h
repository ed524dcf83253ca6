#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace llm {

struct TensorView;

// Where the copy of a safetensors file (SafetensorsFile's Copied residence) puts each tensor:
// one after another, each on a cache line, except the three parts of each 4-bit matrix of an
// MLX file (X.weight: U32 (rows, cols / 8); X.scales and X.biases: BF16 or F16, both
// (rows, cols / 64)), which share one region row by row: row r's values, then its scales,
// then its biases, each row on a cache line. A product for one token then reads a matrix as
// one stream instead of three: a generated token of the 3B model, 24.3-25.6 -> 25.6-26.3
// tokens/s (`ondrel-cli bench -t 2 -p 0 -n 64 -r 2`, 8 runs alternating with the three
// streams; the same at a depth of 4,096, where the cache's reading weighs more).
class CopyLayout {
public:
    struct Place {
        std::size_t offset = 0;  // of the tensor's first byte in the copy
        std::size_t rowBytes = 0;  // a row's bytes in the file (interleaved tensors only)
        std::size_t stride = 0;  // from one row to the next in the copy; 0: stored whole
    };

    // Plans the places of `tensors` (their dtypes and shapes already checked against their
    // bytes), whose names `fileOrder` gives in the order of their data in the file.
    CopyLayout(const std::map<std::string, TensorView>& tensors, const std::vector<std::string>& fileOrder);

    std::size_t size() const { return size_; }
    const Place& place(const std::string& name) const { return places_.at(name); }

private:
    // Reserves `bytes` on a cache line; returns where.
    std::size_t reserve(std::size_t bytes);

    std::map<std::string, Place> places_;
    std::size_t size_ = 0;
};

}  // namespace llm
