// Both ways of holding a safetensors file in memory give every tensor's bytes as written,
// below a huge page and across several; a copy starts the data on a cache line whatever the
// header's length; a damaged header is refused before the data is read.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "llm/Error.h"
#include "llm/model/SafetensorsFile.h"

namespace {

namespace fs = std::filesystem;
using Residence = llm::SafetensorsFile::Residence;

struct Case {
    const char* name;
    std::size_t firstBytes;  // a U32 tensor's bytes (a multiple of 4)
    Residence residence;
    std::size_t headerPadding = 0;  // spaces after the header's JSON
};

class SafetensorsResidence : public ::testing::TestWithParam<Case> { };

TEST_P(SafetensorsResidence, HoldsEveryTensorAsWritten)
{
    const Case& c = GetParam();
    std::mt19937 rng(5);
    std::vector<unsigned char> first(c.firstBytes), second(6);  // second: three F16 values
    for (auto& b : first)
        b = static_cast<unsigned char>(rng());
    for (auto& b : second)
        b = static_cast<unsigned char>(rng());
    const std::string header = R"({"a":{"dtype":"U32","shape":[)" + std::to_string(c.firstBytes / 4) +
        R"(],"data_offsets":[0,)" + std::to_string(c.firstBytes) + R"(]},"b":{"dtype":"F16","shape":[3],)" +
        R"("data_offsets":[)" + std::to_string(c.firstBytes) + "," + std::to_string(c.firstBytes + 6) + "]}}" +
        std::string(c.headerPadding, ' ');
    const fs::path path = fs::path(::testing::TempDir()) / (std::string(c.name) + ".safetensors");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const uint64_t length = header.size();
        out.write(reinterpret_cast<const char*>(&length), 8);
        out << header;
        out.write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size()));
        out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size()));
    }

    const llm::SafetensorsFile file(path, c.residence);
    EXPECT_EQ(file.residence(), c.residence);
    EXPECT_EQ(file.fileSize(), 8 + header.size() + first.size() + second.size());
    const llm::TensorView& a = file.tensors().at("a");
    const llm::TensorView& b = file.tensors().at("b");
    ASSERT_EQ(a.bytes, first.size());
    ASSERT_EQ(b.bytes, second.size());
    EXPECT_EQ(std::memcmp(a.data, first.data(), first.size()), 0);
    EXPECT_EQ(std::memcmp(b.data, second.data(), second.size()), 0);
    if (c.residence == Residence::Copied) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data) % 64, 0u) << "header of " << header.size() << " bytes";
    }
    fs::remove(path);
}

constexpr std::size_t kMiB = std::size_t(1) << 20;

INSTANTIATE_TEST_SUITE_P(Cases, SafetensorsResidence,
                         ::testing::Values(Case{"small_copied", 4096, Residence::Copied},
                                           Case{"small_mapped", 4096, Residence::Mapped},
                                           Case{"large_copied", 5 * kMiB + 4 * 77, Residence::Copied},
                                           Case{"large_mapped", 5 * kMiB + 4 * 77, Residence::Mapped},
                                           // the others' data start 1 and 53 bytes before a line
                                           Case{"data_on_a_line_copied", 4096, Residence::Copied, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Written {
    std::string name, dtype;
    std::vector<int64_t> shape;
    std::vector<unsigned char> bytes;
};

// Writes `tensors` in their order, with random data of the size their dtype and shape need.
void writeFile(const fs::path& path, std::vector<Written>& tensors, std::mt19937& rng)
{
    std::ostringstream header;
    header << "{";
    std::size_t offset = 0;
    for (Written& t : tensors) {
        std::size_t bytes = t.dtype == "BF16" || t.dtype == "F16" ? 2 : 4;
        header << (offset || &t != &tensors.front() ? "," : "") << '"' << t.name << R"(":{"dtype":")" << t.dtype
               << R"(","shape":[)";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            bytes *= static_cast<std::size_t>(t.shape[i]);
            header << (i ? "," : "") << t.shape[i];
        }
        t.bytes.resize(bytes);
        for (auto& b : t.bytes)
            b = static_cast<unsigned char>(rng());
        header << R"(],"data_offsets":[)" << offset << "," << offset + bytes << "]}";
        offset += bytes;
    }
    header << "}";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t length = header.str().size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header.str();
    for (const Written& t : tensors)
        out.write(reinterpret_cast<const char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
}

// A copy lays out each 4-bit matrix (values, scales and biases) row by row, whatever the order
// of its parts in the file and what lies between them, each row on a cache line; tensors
// that only look like a matrix's parts, and all tensors of a mapped file, stay whole. Every
// row holds the bytes written.
TEST(SafetensorsFile, CopyInterleavesTheRowsOfEachMatrix)
{
    std::mt19937 rng(11);
    // clang-format off
    std::vector<Written> tensors{
        {"a.scales", "BF16", {3, 2}, {}},
        {"norm.weight", "F32", {5}, {}},
        {"b.biases", "F16", {2, 1}, {}},
        {"a.weight", "U32", {3, 16}, {}},  // 3 rows of 128 values
        {"b.weight", "U32", {2, 8}, {}},
        {"mixed.weight", "U32", {2, 8}, {}},  // its scales and biases differ in type
        {"a.biases", "BF16", {3, 2}, {}},
        {"mixed.scales", "BF16", {2, 1}, {}},
        {"b.scales", "F16", {2, 1}, {}},
        {"mixed.biases", "F16", {2, 1}, {}},
        {"odd.weight", "U32", {2, 4}, {}},  // 32 values a row: not whole groups
        {"odd.scales", "BF16", {2, 0}, {}},
        {"odd.biases", "BF16", {2, 0}, {}},
    };
    // clang-format on
    const fs::path path = fs::path(::testing::TempDir()) / "matrices.safetensors";
    writeFile(path, tensors, rng);
    const std::map<std::string, std::size_t> interleaved{{"a.", 128}, {"b.", 64}};
    for (Residence residence : {Residence::Copied, Residence::Mapped}) {
        SCOPED_TRACE(residence == Residence::Copied ? "copied" : "mapped");
        const llm::SafetensorsFile file(path, residence);
        for (const Written& t : tensors) {
            SCOPED_TRACE(t.name);
            const llm::TensorView& view = file.tensors().at(t.name);
            const auto it = interleaved.find(t.name.substr(0, 2));
            const std::size_t stride = residence == Residence::Copied && it != interleaved.end() ? it->second : 0;
            ASSERT_EQ(view.rowStride, stride);
            ASSERT_EQ(view.bytes, t.bytes.size());
            if (stride == 0) {
                EXPECT_EQ(std::memcmp(view.data, t.bytes.data(), t.bytes.size()), 0);
                continue;
            }
            const std::size_t rows = static_cast<std::size_t>(t.shape[0]), rowBytes = t.bytes.size() / rows;
            for (std::size_t r = 0; r < rows; ++r)
                EXPECT_EQ(std::memcmp(view.data + r * stride, t.bytes.data() + r * rowBytes, rowBytes), 0)
                    << "row " << r;
            const std::string base = t.name.substr(0, 2);
            const std::byte* values = file.tensors().at(base + "weight").data;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values) % 64, 0u);
            EXPECT_EQ(file.tensors().at(base + "scales").data,
                      values + file.tensors().at(base + "weight").bytes / rows);
            EXPECT_EQ(file.tensors().at(base + "biases").data,
                      file.tensors().at(base + "scales").data + file.tensors().at(base + "scales").bytes / rows);
        }
    }
    fs::remove(path);
}

// A file of 4 GB (a hole after its header) whose header is not JSON: the error names the
// header, and the data was never read into memory.
TEST(SafetensorsFile, RefusesADamagedHeaderBeforeReadingTheData)
{
    const fs::path path = fs::path(::testing::TempDir()) / "damaged_header.safetensors";
    const std::string header = R"({"a":{"dtype":"U32","shape":[4],"data_offsets":[0,16])";  // unclosed
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const uint64_t length = header.size();
        out.write(reinterpret_cast<const char*>(&length), 8);
        out << header;
    }
    fs::resize_file(path, std::size_t(4) << 30);
    auto peakBytes = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    };
    const std::size_t before = peakBytes();
    for (Residence residence : {Residence::Copied, Residence::Mapped}) {
        try {
            const llm::SafetensorsFile file(path, residence);
            ADD_FAILURE() << "a header that is not JSON was accepted";
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
        }
    }
    EXPECT_LT(peakBytes() - before, 256 * kMiB);
    fs::remove(path);
}

}  // namespace
