/*
 * Reads an encoder's config.json into a checked BertConfig. fromFile loads the text and adds the
 * file's name to any error, while fromJson first refuses variants the forward pass does not
 * implement, then reads the sizes through positive, which bounds each one. Code that receives a
 * BertConfig from here can rely on sizes of at least 1 and on heads that divide the hidden size
 * evenly.
 */
#include "llm/encoder/BertConfig.h"

#include "llm/Error.h"
#include "llm/ModelFile.h"

#include <nlohmann/json.hpp>

namespace llm {

namespace {

using json = nlohmann::json;

int positive(const json& j, const char* key, int limit)
{
    const auto it = j.find(key);
    // The range is tested in 64 bits before narrowing, so the cast below loses nothing. A value
    // written as 12.0 is a float to the JSON library and is refused.
    if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > limit)
        throw Error(std::string("\"") + key + "\" is missing or not a whole number from 1 to " + std::to_string(limit));
    return static_cast<int>(it->get<int64_t>());
}

std::string text(const json& j, const char* key, const char* otherwise)
{
    const auto it = j.find(key);
    // An explicit null counts as absent, but a value of another type is an error and does not fall
    // back to the default.
    if (it == j.end() || it->is_null())
        return otherwise;
    if (!it->is_string())
        throw Error(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

}  // namespace

BertConfig BertConfig::fromJson(const std::string& source)
{
    json j;
    try {
        j = json::parse(source);
    } catch (const json::exception& e) {
        throw Error(std::string("invalid JSON: ") + e.what());
    }
    if (!j.is_object())
        throw Error("the configuration is not a JSON object");
    if (const std::string type = text(j, "model_type", ""); type != "bert")
        throw Error("the model type is \"" + type + "\", not \"bert\"");
    // A config that leaves out the activation or the position type is accepted, as the defaults
    // are the supported ones.
    if (const std::string act = text(j, "hidden_act", "gelu"); act != "gelu")
        throw Error("the activation is \"" + act + "\"; only \"gelu\" (the exact one) is supported");
    if (const std::string pos = text(j, "position_embedding_type", "absolute"); pos != "absolute")
        throw Error("the position embeddings are \"" + pos + "\"; only \"absolute\" is supported");

    BertConfig c;
    c.hiddenSize = positive(j, "hidden_size", 65536);
    c.numLayers = positive(j, "num_hidden_layers", 1024);
    c.numHeads = positive(j, "num_attention_heads", 1024);
    c.intermediateSize = positive(j, "intermediate_size", 1 << 20);
    c.vocabSize = positive(j, "vocab_size", 10'000'000);
    c.maxPositions = positive(j, "max_position_embeddings", 1 << 20);
    c.typeVocabSize = positive(j, "type_vocab_size", 1024);
    // The one optional number: when the key is absent the struct's 1e-12 stays. A null is refused,
    // unlike in text.
    if (const auto eps = j.find("layer_norm_eps"); eps != j.end()) {
        if (!eps->is_number() || eps->get<double>() <= 0 || eps->get<double>() > 1)
            throw Error("\"layer_norm_eps\" is not a number in (0, 1]");
        c.layerNormEps = eps->get<float>();
        // The norm works in float: an epsilon too small for a float would be zero there.
        if (!(c.layerNormEps > 0))
            throw Error("\"layer_norm_eps\" is too small to be held as a float");
    }
    // headDim divides in integers: 768 / 12 gives 64, but 770 / 12 would also give 64 and leave
    // two values of each row in no head.
    if (c.hiddenSize % c.numHeads != 0)
        throw Error("the hidden size " + std::to_string(c.hiddenSize) + " is not a multiple of the " +
                    std::to_string(c.numHeads) + " heads");
    return c;
}

BertConfig BertConfig::fromFile(const std::filesystem::path& configFile)
{
    try {
        return fromJson(modelfile::read(configFile, modelfile::kMaxSmallFileBytes));
    } catch (const Error&) {
        rethrowWithContext("error reading " + configFile.string());
    }
}

}  // namespace llm
