#include "llm/kernels/KernelTable.h"

#include <cstdlib>
#include <cstring>

namespace llm {

const KernelTable& kernels()
{
    static const KernelTable* chosen = [] {
        const char* forced = std::getenv("ONDREL_KERNELS");
        if (forced && std::strcmp(forced, "scalar") == 0)
            return &scalarKernels();
        if (forced && std::strcmp(forced, "avx2") == 0 && avx2Kernels())
            return avx2Kernels();
        if (const KernelTable* best = avx512Kernels())
            return best;
        if (const KernelTable* good = avx2Kernels())
            return good;
        return &scalarKernels();
    }();
    return *chosen;
}

}  // namespace llm
