// model.safetensors of a one-layer model: the header checks of SafetensorsFile, then the tensor
// names, shapes and types LlamaWeights::bind requires of a model of this configuration. The
// seeds are written by ondrel-make-model with the same shape (scripts/fuzz).
#include "OneLayerConfig.h"
#include "ScratchFile.h"

#include "llm/Error.h"
#include "llm/model/LlamaWeights.h"
#include "llm/model/ModelConfig.h"
#include "llm/model/WeightFiles.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const llm::ModelConfig config = llm::ModelConfig::fromJson(kOneLayerConfig);
    static const ScratchFile file("model.safetensors");
    file.write(data, size);
    try {
        auto files = llm::WeightFiles::open(ScratchFile::folder());
        // Every tensor view must lie inside the mapping: touch its first and last byte.
        unsigned sum = 0;
        for (const auto& [name, view] : files->all())
            if (view->bytes > 0)
                sum += static_cast<unsigned>(view->data[0]) + static_cast<unsigned>(view->data[view->bytes - 1]);
        if (sum == 0xFFFFFFFFu)
            std::abort();  // keeps the reads
        llm::LlamaWeights::bind(*files, config);
    } catch (const llm::Error&) { }
    return 0;
}
