#include "llm/kernels/KernelTable.h"

#include "llm/Error.h"

#include <cstdlib>
#include <string_view>

namespace llm {

const KernelTable& chooseKernels(const char* name)
{
    const std::string_view forced = name ? name : "";
    if (forced.empty()) {
        if (const KernelTable* best = avx512Kernels())
            return *best;
        if (const KernelTable* good = avx2Kernels())
            return *good;
        return scalarKernels();
    }
    const KernelTable* table = nullptr;
    if (forced == "scalar")
        table = &scalarKernels();
    else if (forced == "avx2")
        table = avx2Kernels();
    else if (forced == "avx512")
        table = avx512Kernels();
    else
        throw Error("ONDREL_KERNELS=" + std::string(forced) + " names no kernel table (scalar, avx2 or avx512)");
    if (!table)
        throw Error("ONDREL_KERNELS=" + std::string(forced) + " asks for kernels this processor does not have");
    return *table;
}

const KernelTable& kernels()
{
    // A throwing initialiser leaves the static unset, so every call reports the bad value.
    static const KernelTable& chosen = chooseKernels(std::getenv("ONDREL_KERNELS"));
    return chosen;
}

}  // namespace llm
