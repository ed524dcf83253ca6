// config.json: ModelConfig::fromJson and BertConfig::fromJson (a sentence encoder's), and the
// facts the runtime relies on for any configuration they accept.
#include "llm/Error.h"
#include "llm/encoder/BertConfig.h"
#include "llm/model/ModelConfig.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// A refusal by llm::Error ends this check quietly; any other exception leaves the function and
// stops the run.
void encoderConfig(const std::string& text)
{
    llm::BertConfig c;
    try {
        c = llm::BertConfig::fromJson(text);
    } catch (const llm::Error&) {
        return;
    }
    // The head count is tested before it divides, so zero aborts here instead of trapping in the
    // remainder. Negating the whole condition also catches a NaN epsilon, which fails every
    // comparison.
    if (!(c.hiddenSize > 0 && c.numLayers > 0 && c.numHeads > 0 && c.hiddenSize % c.numHeads == 0 &&
          c.intermediateSize > 0 && c.vocabSize > 0 && c.maxPositions > 0 && c.typeVocabSize > 0 &&
          c.layerNormEps > 0 && c.headDim() > 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    encoderConfig(text);
    llm::ModelConfig c;
    try {
        c = llm::ModelConfig::fromJson(text);
    } catch (const llm::Error&) {
        return 0;
    }
    // Order matters: the 64-bit products come before the plain numHeads * headDim below, which
    // then cannot overflow. 65536 heads of 32768 give 2147483648, one past INT_MAX, so evaluation
    // stops there.
    const bool sound = c.hiddenSize > 0 && c.numLayers > 0 && c.numHeads > 0 && c.numKvHeads > 0 && c.headDim > 0 &&
        c.intermediateSize > 0 && c.vocabSize > 0 && c.maxPositionEmbeddings > 0 && c.numHeads % c.numKvHeads == 0 &&
        c.headDim % 2 == 0 && int64_t{c.numHeads} * c.headDim <= INT_MAX &&
        int64_t{c.numKvHeads} * c.headDim <= INT_MAX && c.hiddenSize % c.groupSize == 0 &&
        c.intermediateSize % c.groupSize == 0 && (c.numHeads * c.headDim) % c.groupSize == 0 && c.rmsNormEps > 0 &&
        c.ropeTheta > 0;
    if (!sound)
        std::abort();
    return 0;
}
