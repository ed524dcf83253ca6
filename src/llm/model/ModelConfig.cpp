#include "llm/model/ModelConfig.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "llm/Error.h"

namespace llm {
namespace {

using nlohmann::json;

int positiveInt(const json& j, const char* key)
{
    if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() <= 0 ||
        j[key].get<int64_t>() > (int64_t(1) << 30))
        throw Error(std::string("\"") + key + "\" is missing or not a positive integer");
    return static_cast<int>(j[key].get<int64_t>());
}

float number(const json& j, const char* key, float fallback)
{
    if (!j.contains(key) || j[key].is_null())
        return fallback;
    if (!j[key].is_number())
        throw Error(std::string("\"") + key + "\" is not a number");
    return j[key].get<float>();
}

void readQuantization(const json& j, ModelConfig& c)
{
    const json* q = nullptr;
    if (j.contains("quantization") && j["quantization"].is_object())
        q = &j["quantization"];
    else if (j.contains("quantization_config") && j["quantization_config"].is_object())
        q = &j["quantization_config"];
    if (!q)
        throw Error("the model is not quantised; only 4-bit MLX models are supported");
    c.groupSize = positiveInt(*q, "group_size");
    c.bits = positiveInt(*q, "bits");
    if (q->contains("mode") && (*q)["mode"] != "affine")
        throw Error("unsupported quantization mode " + (*q)["mode"].dump() + "; only affine is supported");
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
    if (j.contains("model_type") && j["model_type"] != "llama")
        throw Error("unsupported model type " + j["model_type"].dump() + "; only Llama models are supported");
    if (j.contains("hidden_act") && j["hidden_act"] != "silu")
        throw Error("unsupported activation " + j["hidden_act"].dump());
    for (const char* key : {"attention_bias", "mlp_bias"})
        if (j.contains(key) && j[key] == true)
            throw Error(std::string("unsupported configuration: ") + key + " is set");

    ModelConfig c;
    c.hiddenSize = positiveInt(j, "hidden_size");
    c.numLayers = positiveInt(j, "num_hidden_layers");
    c.numHeads = positiveInt(j, "num_attention_heads");
    c.numKvHeads = j.contains("num_key_value_heads") ? positiveInt(j, "num_key_value_heads") : c.numHeads;
    c.headDim = j.contains("head_dim") && !j["head_dim"].is_null() ? positiveInt(j, "head_dim")
                                                                    : c.hiddenSize / c.numHeads;
    c.intermediateSize = positiveInt(j, "intermediate_size");
    c.vocabSize = positiveInt(j, "vocab_size");
    c.maxPositionEmbeddings = positiveInt(j, "max_position_embeddings");
    c.rmsNormEps = number(j, "rms_norm_eps", 1e-5f);
    c.ropeTheta = number(j, "rope_theta", 10000.0f);
    c.tieWordEmbeddings = j.value("tie_word_embeddings", false);

    if (c.numHeads % c.numKvHeads != 0)
        throw Error("num_attention_heads must be a multiple of num_key_value_heads");
    if (c.headDim % 2 != 0)
        throw Error("head_dim must be even");
    if (!(c.rmsNormEps > 0) || !(c.ropeTheta > 0))
        throw Error("rms_norm_eps and rope_theta must be positive");

    if (j.contains("rope_scaling") && !j["rope_scaling"].is_null()) {
        const json& r = j["rope_scaling"];
        std::string type = r.value("rope_type", r.value("type", std::string()));
        if (type != "llama3")
            throw Error("unsupported rope_scaling type \"" + type + "\"; only llama3 is supported");
        c.hasRopeScaling = true;
        c.ropeFactor = number(r, "factor", 1.0f);
        c.ropeLowFreqFactor = number(r, "low_freq_factor", 1.0f);
        c.ropeHighFreqFactor = number(r, "high_freq_factor", 4.0f);
        c.ropeOriginalMaxPositions = positiveInt(r, "original_max_position_embeddings");
        if (!(c.ropeFactor > 0) || !(c.ropeHighFreqFactor > c.ropeLowFreqFactor) || !(c.ropeLowFreqFactor > 0))
            throw Error("invalid llama3 rope_scaling factors");
    }

    readQuantization(j, c);
    if (c.hiddenSize % c.groupSize || c.intermediateSize % c.groupSize || (c.numHeads * c.headDim) % c.groupSize)
        throw Error("the layer widths are not multiples of the quantization group size");

    if (j.contains("eos_token_id")) {
        const json& e = j["eos_token_id"];
        if (e.is_number_integer())
            c.eosTokenIds.push_back(e.get<int32_t>());
        else if (e.is_array())
            for (const auto& id : e)
                if (id.is_number_integer())
                    c.eosTokenIds.push_back(id.get<int32_t>());
    }
    return c;
}

ModelConfig ModelConfig::fromFile(const std::filesystem::path& configFile)
{
    try {
        std::ifstream in(configFile, std::ios::binary);
        if (!in)
            throw Error("cannot open the file");
        std::stringstream text;
        text << in.rdbuf();
        return fromJson(text.str());
    } catch (...) {
        rethrowWithContext("error reading " + configFile.filename().string());
    }
}

}  // namespace llm
