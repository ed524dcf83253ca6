// Both ways of holding a safetensors file in memory give every tensor's bytes as written,
// below a huge page and across several; a copy starts the data on a cache line whatever the
// header's length; a damaged header is refused before the data is read.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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
