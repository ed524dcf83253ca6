// Which kernel table the runtime uses: the best this CPU has, or the one ONDREL_KERNELS names.
#include <gtest/gtest.h>

#include <string>

#include "llm/Error.h"
#include "llm/kernels/KernelTable.h"

namespace {

using llm::KernelTable;

// ONDREL_KERNELS names a table; a name that is wrong, or a table this CPU lacks, is an error
// rather than another table, so that a run which forces a table tests that table.
TEST(KernelChoice, AForcedTableIsThatTableOrAnError)
{
    const KernelTable* best = llm::avx512Kernels() ? llm::avx512Kernels()
        : llm::avx2Kernels()                       ? llm::avx2Kernels()
                                                   : &llm::scalarKernels();
    const struct {
        const char* name;
        const KernelTable* expected;  // nullptr: an error naming the value
    } cases[] = {
        {nullptr, best},
        {"", best},
        {"scalar", &llm::scalarKernels()},
        {"avx2", llm::avx2Kernels()},
        {"avx512", llm::avx512Kernels()},
        {"avx-512", nullptr},
        {"AVX2", nullptr},
        {"fast", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(unset)");
        if (c.expected) {
            EXPECT_EQ(&llm::chooseKernels(c.name), c.expected);
            continue;
        }
        try {
            llm::chooseKernels(c.name);
            ADD_FAILURE() << "a table was chosen";
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("ONDREL_KERNELS=") + c.name), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
