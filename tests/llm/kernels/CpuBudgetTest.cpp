// The default thread count: CPU quotas of both cgroup versions, read from a stand-in for the
// proc and sys trees, and how the pieces combine.
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "llm/kernels/CpuBudget.h"

namespace llm {
namespace {

namespace fs = std::filesystem;

// A temporary folder that stands in for the file system root. The process id and a counter make
// its name differ between test processes and between instances, and the destructor deletes it.
class FakeRoot {
public:
    FakeRoot() : root_(fs::temp_directory_path() / ("cpu-budget-" + std::to_string(::getpid()) + "-" + std::to_string(++n_)))
    {
        // Clears what an earlier process with the same id may have left. The folder itself is
        // created by the first write, so a case without files hands over a path that does not
        // exist.
        fs::remove_all(root_);
    }
    ~FakeRoot() { fs::remove_all(root_); }
    // The path must be relative: joining an absolute one would replace root_ and write outside the
    // folder.
    void write(const std::string& path, const std::string& text) const
    {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path) << text;
    }
    const fs::path& path() const { return root_; }

private:
    static inline int n_ = 0;
    fs::path root_;
};

TEST(CpuBudget, QuotasOfBothCgroupVersions)
{
    EXPECT_EQ(quotaFromCpuMax("max 100000"), std::nullopt);
    EXPECT_EQ(quotaFromCpuMax("200000 100000"), 2);
    EXPECT_EQ(quotaFromCpuMax("150000 100000"), 2);  // a part of a CPU still gets a thread
    EXPECT_EQ(quotaFromCpuMax("50000 100000"), 1);
    EXPECT_EQ(quotaFromCpuMax("garbage"), std::nullopt);
    EXPECT_EQ(quotaFromCfs("-1", "100000"), std::nullopt);
    EXPECT_EQ(quotaFromCfs("400000", "100000"), 4);
}

TEST(CpuBudget, TheSmallestQuotaOnTheWayToTheRootBinds)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<int> quota;
    };
    // In the v1 case the memory line must be passed over for the cpu one, and 250000 / 100000 =
    // 2.5 rounds up to 3. In the parent case the child sets no limit, so the parent's 2 counts.
    const std::vector<Case> cases = {
        {"v2, own quota", {{"proc/self/cgroup", "0::/app.slice/ondrel\n"}, {"sys/fs/cgroup/app.slice/ondrel/cpu.max", "300000 100000\n"}}, 3},
        {"v2, a parent's smaller quota",
         {{"proc/self/cgroup", "0::/a/b\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         2},
        {"v1 cpu controller",
         {{"proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/docker/c1\n"},
          {"sys/fs/cgroup/cpu/docker/c1/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu/docker/c1/cpu.cfs_period_us", "100000\n"}},
         3},
        {"no quota anywhere", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}}, std::nullopt},
        {"no cgroup file", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        for (const auto& [path, text] : c.files)
            root.write(path, text);
        EXPECT_EQ(CpuBudget::ofThisProcess(root.path()).quotaCpus, c.quota) << c.name;
    }
}

TEST(CpuBudget, PhysicalCoresThenTheQuota)
{
    EXPECT_EQ((CpuBudget{16, 8, std::nullopt}).threads(), 8);  // two hardware threads a core
    EXPECT_EQ((CpuBudget{16, 8, 3}).threads(), 3);
    EXPECT_EQ((CpuBudget{2, 0, std::nullopt}).threads(), 2);  // topology unknown: the CPUs
    // A quota above the core count does not raise the result: the smaller of 4 and 64 is used.
    EXPECT_EQ((CpuBudget{4, 4, 64}).threads(), 4);
}

}  // namespace
}  // namespace llm
