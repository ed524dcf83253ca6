/*
 * Works out a default thread count from the affinity mask, the CPU topology under sys and the
 * cgroup quotas. ofThisProcess gathers the three into a CpuBudget, and threads() reduces them to
 * one number. Files are read as text, and one that cannot be opened or parsed becomes an absent
 * value, which drops that limit. defaultThreadCount looks at the environment first and otherwise
 * keeps the first measured result.
 */
#include "llm/kernels/CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace llm {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readSmall(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // number() refuses anything but digits, so the newline that ends these files has to go first.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Takes plain digits only, so "max" and "-1" come out as absent, which the callers read as no
// quota.
std::optional<long long> number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        // The bound is tested before the multiplication: a value of at most 2^50 times ten, plus a
        // digit, still fits in long long.
        if (c < '0' || c > '9' || value > (1LL << 50))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<int> ceilRatio(std::optional<long long> quota, std::optional<long long> period)
{
    if (!quota || !period || *quota <= 0 || *period <= 0)
        return std::nullopt;
    // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and 50000 over 100000 gives 1.
    return static_cast<int>(std::max<long long>(1, (*quota + *period - 1) / *period));
}

// The smallest quota on the way from the process's cgroup up to the root: a parent's quota
// binds its children too.
std::optional<int> cgroupQuota(const fs::path& root)
{
    const auto cgroups = readSmall(root / "proc/self/cgroup");
    if (!cgroups)
        return std::nullopt;
    std::optional<int> smallest;
    const auto keep = [&](std::optional<int> q) {
        if (q && (!smallest || *q < *smallest))
            smallest = q;
    };
    std::istringstream lines(*cgroups);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // The path in the line starts with "/", and joining an absolute path would discard base,
        // so it is made relative.
        fs::path path = fs::path(line.substr(second + 1)).relative_path();
        const bool unified = controllers.empty();
        // The added commas make this match a whole name: "cpu,cpuacct" matches, "cpuset" does not.
        const bool v1cpu = std::string("," + controllers + ",").find(",cpu,") != std::string::npos;
        if (!unified && !v1cpu)
            continue;
        const fs::path base = unified ? root / "sys/fs/cgroup" : root / "sys/fs/cgroup/cpu";
        for (;;) {
            if (unified) {
                if (const auto max = readSmall(base / path / "cpu.max"))
                    keep(quotaFromCpuMax(*max));
            } else {
                const auto quota = readSmall(base / path / "cpu.cfs_quota_us");
                const auto period = readSmall(base / path / "cpu.cfs_period_us");
                if (quota && period)
                    keep(quotaFromCfs(*quota, *period));
            }
            // An empty path is base itself, which is read before the loop ends: a/b, then a, then
            // base.
            if (path.empty())
                break;
            path = path.parent_path();
        }
    }
    return smallest;
}

}  // namespace

std::optional<int> quotaFromCpuMax(std::string_view text)
{
    const auto space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    return ceilRatio(number(text.substr(0, space)), number(text.substr(space + 1)));
}

std::optional<int> quotaFromCfs(std::string_view quota, std::string_view period)
{
    return ceilRatio(number(quota), number(period));
}

int CpuBudget::threads() const
{
    // Each later source stands in for an unknown earlier one. The quota can only lower the count,
    // so 8 cores with a quota of 2 give 2, and the result is at least 1 even if
    // hardware_concurrency() returns 0.
    int n = physicalCores > 0 ? physicalCores : allowedCpus;
    if (n <= 0)
        n = static_cast<int>(std::thread::hardware_concurrency());
    if (quotaCpus)
        n = std::min(n, *quotaCpus);
    return std::max(n, 1);
}

CpuBudget CpuBudget::ofThisProcess(const fs::path& root)
{
    CpuBudget budget;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Core ids can repeat between packages, so a core is the pair of both; hardware threads of one
    // core insert the same pair and count once.
    std::set<std::pair<std::string, std::string>> cores;
    bool topologyKnown = true;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        budget.allowedCpus = CPU_COUNT(&mask);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &mask))
                continue;
            const fs::path topology = root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "topology";
            const auto package = readSmall(topology / "physical_package_id");
            const auto core = readSmall(topology / "core_id");
            if (!package || !core)
                topologyKnown = false;
            else
                cores.emplace(*package, *core);
        }
    }
    budget.physicalCores = topologyKnown ? static_cast<int>(cores.size()) : 0;
    budget.quotaCpus = cgroupQuota(root);
    return budget;
}

int defaultThreadCount()
{
    if (const char* forced = std::getenv("ONDREL_THREADS")) {
        const auto n = number(forced);
        // A value that is not a number from 1 to 1024 is ignored, and the measured count applies.
        if (n && *n > 0 && *n <= 1024)
            return static_cast<int>(*n);
    }
    // Measured on the first call that gets here; later changes to the affinity or quota are not
    // seen, while the variable is read on every call.
    static const int threads = CpuBudget::ofThisProcess().threads();
    return threads;
}

}  // namespace llm
