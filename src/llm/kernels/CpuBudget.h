#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace llm {

// How many threads the runtime starts by default: one per physical core this process may run
// on. A process limited to some CPUs (taskset, a container's cpuset, a desktop sandbox) or to
// a CPU quota (a cgroup's cpu.max, or cpu.cfs_quota_us / cpu.cfs_period_us) gets as many
// threads as it can keep busy; with more, the threads of every step wait for each other on
// cores they share (on two CPUs of fifteen, fifteen threads made a reply wait 2.2 s for its
// first token and stream at 5.5 tokens/s instead of 0.3 s and 41). Hardware threads of one
// core count once: the products are bound by the core's vector units and the memory, which a
// core's second thread does not add. ONDREL_THREADS overrides all of this.
int defaultThreadCount();

// The pieces, for the tests. `root` stands for "/" (the proc and sys trees).
struct CpuBudget {
    int allowedCpus = 0;  // in the affinity mask
    int physicalCores = 0;  // among those CPUs, by their core and package ids; 0: unknown
    std::optional<int> quotaCpus;  // the cgroup quota, rounded up; absent: none
    // The thread count these give.
    int threads() const;

    static CpuBudget ofThisProcess(const std::filesystem::path& root = "/");
};

// "max 100000" -> none, "150000 100000" -> 2 (cgroup v2's cpu.max).
std::optional<int> quotaFromCpuMax(std::string_view text);
// cpu.cfs_quota_us and cpu.cfs_period_us of cgroup v1 ("-1": none).
std::optional<int> quotaFromCfs(std::string_view quota, std::string_view period);

}  // namespace llm
