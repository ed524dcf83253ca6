/*
 * Turns the text of a config.json into a checked set of hyper-parameters, or throws. Small typed
 * readers fetch single fields and decide what a missing or null one means; fromJson then checks
 * the fields against each other, since later code divides by them and sizes tensors from them. The
 * order matters: head counts come before the derived head width, the quantization group before the
 * width check, and the vocabulary size before the end-of-sequence ids. fromFile adds only the
 * bounded read and the file name in errors.
 */
#include "llm/model/ModelConfig.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "llm/Error.h"
#include "llm/ModelFile.h"

namespace llm {
namespace {

using nlohmann::json;

// Reads a required integer from 1 to 2^30, which fits an int with room to spare. A null or a float
// such as 4096.0 is refused like a missing key.
int positiveInt(const json& j, const char* key)
{
    // contains must come first: indexing a const json object with an absent key is undefined.
    if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() <= 0 ||
        j[key].get<int64_t>() > (int64_t(1) << 30))
        throw Error(std::string("\"") + key + "\" is missing or not a positive integer");
    return static_cast<int>(j[key].get<int64_t>());
}

// Reads an optional number; integers are accepted too, and a missing or null field yields the
// fallback.
float number(const json& j, const char* key, float fallback)
{
    if (!j.contains(key) || j[key].is_null())
        return fallback;
    if (!j[key].is_number())
        throw Error(std::string("\"") + key + "\" is not a number");
    const double value = j[key].get<double>();
    // The value is tested as a double, before it is narrowed: 1e300 is a valid double but lies
    // beyond the largest float, about 3.4e38. The negated form would refuse a NaN as well.
    if (!(std::fabs(value) <= std::numeric_limits<float>::max()))
        throw Error(std::string("\"") + key + "\" is out of range");
    return static_cast<float>(value);
}

bool boolean(const json& j, const char* key, bool fallback)
{
    if (!j.contains(key) || j[key].is_null())
        return fallback;
    if (!j[key].is_boolean())
        throw Error(std::string("\"") + key + "\" is not true or false");
    return j[key].get<bool>();
}

// A text field's value for an error message: the string itself, else its JSON type.
std::string shown(const json& value)
{
    return value.is_string() ? "\"" + value.get<std::string>() + "\""
                             : std::string("of JSON type ") + value.type_name();
}

std::string textField(const json& j, const char* key)
{
    if (!j.contains(key) || j[key].is_null())
        return {};
    if (!j[key].is_string())
        throw Error(std::string("\"") + key + "\" is not a string");
    return j[key].get<std::string>();
}

void readQuantization(const json& j, ModelConfig& c)
{
    const json* q = nullptr;
    // "quantization" wins when both keys hold objects; if it is present but is not an object, the
    // second key is still tried.
    if (j.contains("quantization") && j["quantization"].is_object())
        q = &j["quantization"];
    else if (j.contains("quantization_config") && j["quantization_config"].is_object())
        q = &j["quantization_config"];
    if (!q)
        throw Error("the model is not quantised; only 4-bit MLX models are supported");
    c.groupSize = positiveInt(*q, "group_size");
    c.bits = positiveInt(*q, "bits");
    // A missing mode passes as affine.
    if (q->contains("mode") && (*q)["mode"] != "affine")
        throw Error("unsupported quantization mode " + shown((*q)["mode"]) + "; only affine is supported");
    if (c.bits != 4)
        throw Error("unsupported quantization: " + std::to_string(c.bits) + " bits; only 4-bit models are supported");
    if (c.groupSize != 64)
        throw Error("unsupported quantization group size " + std::to_string(c.groupSize) + "; only 64 is supported");
    // Per-layer entries (objects or false) mean mixed precision, which we do not run.
    for (const auto& [key, value] : q->items())
        if (value.is_object() || value.is_boolean())
            throw Error("unsupported quantization: layer " + key + " is quantised differently");
}

}  // namespace

ModelConfig ModelConfig::fromJson(const std::string& text)
{
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw Error(std::string("config.json is not valid JSON (") + e.what() + ")");
    }
    if (!j.is_object())
        throw Error("config.json is not a JSON object");
    // A missing model_type is accepted. A value that is not a string compares unequal and is
    // refused too, which is why the message goes through shown.
    if (j.contains("model_type") && j["model_type"] != "llama")
        throw Error("unsupported model type " + shown(j["model_type"]) + "; only Llama models are supported");
    if (j.contains("hidden_act") && j["hidden_act"] != "silu")
        throw Error("unsupported activation " + shown(j["hidden_act"]));
    // LayerWeights has no field for additive bias vectors, so a model that sets either flag cannot
    // be represented.
    for (const char* key : {"attention_bias", "mlp_bias"})
        if (boolean(j, key, false))
            throw Error(std::string("unsupported configuration: ") + key + " is set");

    ModelConfig c;
    c.hiddenSize = positiveInt(j, "hidden_size");
    c.numLayers = positiveInt(j, "num_hidden_layers");
    c.numHeads = positiveInt(j, "num_attention_heads");
    // Without the field each query head has its own key/value head. Unlike head_dim below, an
    // explicit null is an error here.
    c.numKvHeads = j.contains("num_key_value_heads") ? positiveInt(j, "num_key_value_heads") : c.numHeads;
    if (j.contains("head_dim") && !j["head_dim"].is_null()) {
        c.headDim = positiveInt(j, "head_dim");
    } else {
        // No head_dim: the width is shared evenly by the heads.
        if (c.hiddenSize % c.numHeads != 0)
            throw Error("hidden_size is not a multiple of num_attention_heads and there is no head_dim");
        // For example, a hidden size of 4096 with 32 heads gives 128.
        c.headDim = c.hiddenSize / c.numHeads;
    }
    // The query and key/value widths must fit the runtime's int sizes, like every other width.
    if (int64_t{c.numHeads} * c.headDim > (int64_t(1) << 30))
        throw Error("num_attention_heads x head_dim is too large");
    c.intermediateSize = positiveInt(j, "intermediate_size");
    c.vocabSize = positiveInt(j, "vocab_size");
    c.maxPositionEmbeddings = positiveInt(j, "max_position_embeddings");
    c.rmsNormEps = number(j, "rms_norm_eps", 1e-5f);
    c.ropeTheta = number(j, "rope_theta", 10000.0f);
    c.tieWordEmbeddings = boolean(j, "tie_word_embeddings", false);

    // Each key/value head serves a whole number of query heads: 32 over 8 makes groups of 4, while
    // 32 over 12 is refused. It also keeps the key/value width within the limit just checked for
    // the query width.
    if (c.numKvHeads > c.numHeads || c.numHeads % c.numKvHeads != 0)
        throw Error("num_attention_heads must be a multiple of num_key_value_heads");
    // Rotary embedding turns values in pairs, with head_dim / 2 cosines and sines per token.
    if (c.headDim % 2 != 0)
        throw Error("head_dim must be even");
    // This also catches a tiny value such as 1e-60, which number accepts but which becomes 0 as a
    // float.
    if (!(c.rmsNormEps > 0) || !(c.ropeTheta > 0))
        throw Error("rms_norm_eps and rope_theta must be positive");

    if (j.contains("rope_scaling") && !j["rope_scaling"].is_null()) {
        const json& r = j["rope_scaling"];
        if (!r.is_object())
            throw Error("rope_scaling is not an object");
        // rope_type takes precedence whenever the key is present, even if it is null; type is
        // consulted only without it.
        std::string type = r.contains("rope_type") ? textField(r, "rope_type") : textField(r, "type");
        if (type != "llama3")
            throw Error("unsupported rope_scaling type \"" + type + "\"; only llama3 is supported");
        c.hasRopeScaling = true;
        c.ropeFactor = number(r, "factor", 1.0f);
        c.ropeLowFreqFactor = number(r, "low_freq_factor", 1.0f);
        c.ropeHighFreqFactor = number(r, "high_freq_factor", 4.0f);
        c.ropeOriginalMaxPositions = positiveInt(r, "original_max_position_embeddings");
        // The llama3 scheme blends between the two frequency limits and divides by their
        // difference, so equal limits are refused along with reversed ones.
        if (!(c.ropeFactor > 0) || !(c.ropeHighFreqFactor > c.ropeLowFreqFactor) || !(c.ropeLowFreqFactor > 0))
            throw Error("invalid llama3 rope_scaling factors");
    }

    readQuantization(j, c);
    // bind divides these widths by the group size to get column counts, so a remainder would drop
    // columns: 4096 passes, 4100 leaves 4 and is refused. The int product cannot overflow, because
    // it was bounded by 2^30 above.
    if (c.hiddenSize % c.groupSize || c.intermediateSize % c.groupSize || (c.numHeads * c.headDim) % c.groupSize)
        throw Error("the layer widths are not multiples of the quantization group size");

    if (j.contains("eos_token_id")) {
        const json& e = j["eos_token_id"];
        // Accepts ids from 0 to vocabSize - 1, so c.vocabSize must already be read. A nested list
        // fails the integer test.
        auto add = [&](const json& id) {
            if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= c.vocabSize)
                throw Error("eos_token_id holds something other than token ids of the vocabulary");
            c.eosTokenIds.push_back(static_cast<int32_t>(id.get<int64_t>()));
        };
        // A single id and a list end up in the same vector, in file order; a missing or null field
        // leaves it empty.
        if (e.is_array())
            for (const auto& id : e)
                add(id);
        else if (!e.is_null())
            add(e);
    }
    return c;
}

ModelConfig ModelConfig::fromFile(const std::filesystem::path& configFile)
{
    try {
        return fromJson(modelfile::read(configFile, modelfile::kMaxSmallFileBytes));
    } catch (...) {
        rethrowWithContext("error reading " + configFile.filename().string());
    }
}

}  // namespace llm
