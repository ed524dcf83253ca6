// ondrel-make-model: writes a Llama 3 model with random 4-bit weights in the file layout
// of the hub's MLX repositories (config.json, model.safetensors or shards with their
// index, tokenizer files, generation_config.json), or with --unquantised one whose
// matrices are plain BF16 or F16, as trained models are published. Tensors are generated and written one
// at a time, so the full 3B shape never has to fit in memory.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ModelShape.h"
#include "RandomWeights.h"
#include "TokenizerWriter.h"

using namespace makemodel;
using nlohmann::ordered_json;

namespace {

// A Llama-3-style template used when no --chat-template file is given.
const char* kDefaultTemplate =
    "{{- bos_token }}{%- for message in messages %}{{- '<|start_header_id|>' + message['role'] + "
    "'<|end_header_id|>\\n\\n' + message['content'] | trim + '<|eot_id|>' }}{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}";

void saveJson(const std::filesystem::path& path, const ordered_json& j)
{
    std::ofstream f(path, std::ios::binary);
    f << j.dump(2);
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

ordered_json configJson(const ModelShape& s, const TokenizerWriter& tok)
{
    ordered_json q = {{"group_size", s.groupSize}, {"bits", 4}};
    ordered_json c = {{"architectures", {"LlamaForCausalLM"}},
                      {"attention_bias", false},
                      {"attention_dropout", 0.0},
                      {"bos_token_id", tok.bosID()},
                      {"eos_token_id", tok.eosIds()},
                      {"head_dim", s.headDim},
                      {"hidden_act", "silu"},
                      {"hidden_size", s.hidden},
                      {"initializer_range", 0.02},
                      {"intermediate_size", s.ffn},
                      {"max_position_embeddings", s.context},
                      {"mlp_bias", false},
                      {"model_type", "llama"},
                      {"num_attention_heads", s.heads},
                      {"num_hidden_layers", s.layers},
                      {"num_key_value_heads", s.kvHeads},
                      {"pretraining_tp", 1}};
    if (s.quantised) {
        c["quantization"] = q;
        c["quantization_config"] = q;
    }
    c["rms_norm_eps"] = s.rmsNormEps;
    if (s.ropeScaling)
        c["rope_scaling"] = {{"factor", s.ropeFactor},
                             {"high_freq_factor", s.ropeHighFreqFactor},
                             {"low_freq_factor", s.ropeLowFreqFactor},
                             {"original_max_position_embeddings", s.ropeOriginalContext},
                             {"rope_type", "llama3"}};
    else
        c["rope_scaling"] = nullptr;
    c["rope_theta"] = s.ropeTheta;
    c["tie_word_embeddings"] = s.tied;
    c["torch_dtype"] = s.dtype == "F16" ? "float16" : "bfloat16";
    c["use_cache"] = true;
    c["vocab_size"] = s.vocab;
    return c;
}

void writeWeights(const std::filesystem::path& dir, const ModelShape& shape, uint64_t seed, int shards)
{
    RandomWeights weights(shape, seed);
    std::vector<TensorSpec> all = weights.tensors();
    auto fill = [&](const TensorSpec& t, std::FILE* f) { weights.fill(t, f); };
    if (shards <= 1) {
        writeSafetensors(dir / "model.safetensors", all, fill);
        return;
    }
    int64_t total = 0;
    for (const TensorSpec& t : all)
        total += t.byteSize();
    std::vector<std::vector<TensorSpec>> parts(shards);
    int64_t done = 0;
    for (const TensorSpec& t : all) {
        int index = static_cast<int>(std::min<int64_t>(shards - 1, done * shards / std::max<int64_t>(total, 1)));
        parts[index].push_back(t);
        done += t.byteSize();
    }
    ordered_json map = ordered_json::object();
    for (int i = 0; i < shards; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", i + 1, shards);
        writeSafetensors(dir / name, parts[i], fill);
        for (const TensorSpec& t : parts[i])
            map[t.name] = name;
    }
    saveJson(dir / "model.safetensors.index.json", {{"metadata", {{"total_size", total}}}, {"weight_map", map}});
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Writes a Llama 3 model with random 4-bit weights in the MLX repository layout"};
    std::string out, presetName = "tiny", templateFile;
    uint64_t seed = 1;
    int shards = 1;
    bool untied = false, noRopeScaling = false, unquantised = false;
    ModelShape shape;
    app.add_option("--out", out, "directory to write (created)")->required();
    app.add_option("--preset", presetName, "tiny, tiny-gqa, tiny-hd128 or llama-3.2-3b");
    app.add_option("--seed", seed, "random seed");
    app.add_option("--shards", shards, "number of safetensors files (> 1 writes an index)");
    app.add_flag("--untied", untied, "separate lm_head instead of the tied embedding");
    app.add_flag("--no-rope-scaling", noRopeScaling, "no llama3 rope_scaling");
    app.add_flag("--unquantised", unquantised,
                 "matrices as plain --dtype values and no quantization entry, as trained models are published");
    app.add_option("--chat-template", templateFile, "file whose text becomes the chat_template");
    auto* hidden = app.add_option("--hidden", shape.hidden);
    auto* layers = app.add_option("--layers", shape.layers);
    auto* heads = app.add_option("--heads", shape.heads);
    auto* kvHeads = app.add_option("--kv-heads", shape.kvHeads);
    auto* headDim = app.add_option("--head-dim", shape.headDim);
    auto* ffn = app.add_option("--ffn", shape.ffn);
    auto* vocab = app.add_option("--vocab", shape.vocab);
    auto* context = app.add_option("--context", shape.context, "max_position_embeddings");
    auto* ropeTheta = app.add_option("--rope-theta", shape.ropeTheta, "rope_theta");
    auto* ropeFactor = app.add_option("--rope-factor", shape.ropeFactor, "llama3 rope_scaling factor");
    auto* ropeOriginal = app.add_option("--rope-original-context", shape.ropeOriginalContext,
                                        "llama3 rope_scaling original_max_position_embeddings");
    auto* ropeLow =
        app.add_option("--rope-low-freq-factor", shape.ropeLowFreqFactor, "llama3 rope_scaling low_freq_factor");
    auto* ropeHigh =
        app.add_option("--rope-high-freq-factor", shape.ropeHighFreqFactor, "llama3 rope_scaling high_freq_factor");
    auto* eps = app.add_option("--rms-norm-eps", shape.rmsNormEps, "rms_norm_eps");
    auto* dtype = app.add_option("--dtype", shape.dtype, "BF16 or F16 (scales, biases, norms)")
                      ->check(CLI::IsMember({"BF16", "F16"}));
    CLI11_PARSE(app, argc, argv);

    try {
        ModelShape s;
        if (!ModelShape::preset(presetName, s))
            throw std::runtime_error("unknown preset " + presetName);
        // explicit options override the preset
        if (hidden->count())
            s.hidden = shape.hidden;
        if (layers->count())
            s.layers = shape.layers;
        if (heads->count())
            s.heads = shape.heads;
        if (kvHeads->count())
            s.kvHeads = shape.kvHeads;
        if (headDim->count())
            s.headDim = shape.headDim;
        if (ffn->count())
            s.ffn = shape.ffn;
        if (vocab->count())
            s.vocab = shape.vocab;
        if (context->count())
            s.context = shape.context;
        if (dtype->count())
            s.dtype = shape.dtype;
        if (ropeTheta->count())
            s.ropeTheta = shape.ropeTheta;
        if (ropeFactor->count())
            s.ropeFactor = shape.ropeFactor;
        if (ropeOriginal->count())
            s.ropeOriginalContext = shape.ropeOriginalContext;
        if (ropeLow->count())
            s.ropeLowFreqFactor = shape.ropeLowFreqFactor;
        if (ropeHigh->count())
            s.ropeHighFreqFactor = shape.ropeHighFreqFactor;
        if (eps->count())
            s.rmsNormEps = shape.rmsNormEps;
        if (untied)
            s.tied = false;
        if (noRopeScaling)
            s.ropeScaling = false;
        if (unquantised)
            s.quantised = false;
        if (s.hidden % s.groupSize || s.ffn % s.groupSize || (s.heads * s.headDim) % s.groupSize)
            throw std::runtime_error("widths must be multiples of the group size 64");

        std::string chatTemplate = kDefaultTemplate;
        if (!templateFile.empty()) {
            std::ifstream f(templateFile, std::ios::binary);
            if (!f)
                throw std::runtime_error("cannot read " + templateFile);
            std::stringstream ss;
            ss << f.rdbuf();
            chatTemplate = ss.str();
        }

        std::filesystem::path dir(out);
        std::filesystem::create_directories(dir);
        TokenizerWriter tokenizer(s.vocab, seed);
        saveJson(dir / "config.json", configJson(s, tokenizer));
        saveJson(dir / "generation_config.json",
                 {{"bos_token_id", tokenizer.bosID()},
                  {"do_sample", true},
                  {"eos_token_id", tokenizer.eosIds()},
                  {"temperature", 0.6},
                  {"top_p", 0.9}});
        tokenizer.write(dir, chatTemplate);
        writeWeights(dir, s, seed, shards);
    } catch (const std::exception& e) {
        std::cerr << "ondrel-make-model: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
