// ondrel-make-encoder: writes a small sentence encoder with random weights in the layout of a
// sentence-transformers repository on the hub (modules.json, 1_Pooling/config.json,
// sentence_bert_config.json, config.json, tokenizer.json, model.safetensors), so that the
// encoder, the embedding service and the document tests run without the real model. Its
// vectors are deterministic for a seed but carry no meaning.
#include "BertTokenizerJson.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "llm/model/SafetensorsWriter.h"

using nlohmann::ordered_json;

namespace {

// Words given whole pieces of their own; the rest of the text is spelt from letter pieces.
const char* kWords =
    "the of and to in a is that for it as was with be by on not he i this are or his from at which but have an "
    "they you were her she there been one all we their has would when if so no what up out who them some could "
    "him into its then two more these also time only may about over new after other do any my most our very how "
    "where why winter herons nest reeds lake rockets orbit earth document page chapter model reply question "
    "answer passage file report number year city river house letter captain admiral family";

// The state moves on by a fixed odd step and each output is a bit mix of it, so the seed alone
// fixes the whole sequence of draws.
struct Rng {
    uint64_t state;
    double uniform()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53: the
        // result lies in [0, 1) and does not reach 1.
        return static_cast<double>((z ^ (z >> 31)) >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal()
    {
        // Box-Muller takes two uniform draws for one normal value. As u1 stays below 1, 1 - u1
        // stays above 0 and the logarithm is finite. Swapping the two draws would change the
        // generated weights for a given seed.
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
    }
};

// A stream that failed to open ignores the write and keeps its error state, so the one test after
// the write also reports a path that cannot be opened.
void save(const std::filesystem::path& path, const ordered_json& j)
{
    std::ofstream f(path, std::ios::binary);
    f << j.dump(2);
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

// A piece's index here is its id. The first five must keep their places: bertTokenizerJson marks
// ids 0 to 4 as special and puts ids 2 and 3 around a text, and config.json names 0 as the padding
// id.
std::vector<std::string> vocabulary()
{
    std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    std::set<std::string> seen(v.begin(), v.end());
    // Skips a piece that is already listed. A duplicate would take a second id, while the vocab
    // object in tokenizer.json has one entry per piece, so the ids there would have a gap. The
    // word "a", for example, is already present as a letter.
    auto add = [&](const std::string& piece) {
        if (seen.insert(piece).second)
            v.push_back(piece);
    };
    // Printable ASCII without the capitals, 94 - 26 = 68 pieces; the normaliser lower-cases a text
    // before its pieces are looked up.
    for (char c = '!'; c <= '~'; ++c)
        if (c < 'A' || c > 'Z')
            add(std::string(1, c));
    // With a continuation piece for each letter and digit, a lower-case ASCII word outside the
    // list can still be spelt: "cat" becomes c, ##a, ##t instead of [UNK].
    for (char c = 'a'; c <= 'z'; ++c)
        add("##" + std::string(1, c));
    for (char c = '0'; c <= '9'; ++c)
        add("##" + std::string(1, c));
    // "##s" is a duplicate by now and is dropped by add. The two Chinese characters need no "##"
    // form, because the normaliser sets such characters apart as words of their own.
    for (const char* piece : {"##s", "##ed", "##ing", "##ly", "##er", "##tion", "é", "ß", "##ß", "日", "本"})
        add(piece);
    std::string word;
    // The loop has no end condition because the terminating zero must also close a word: "family"
    // has no space after it, and is added before the break.
    for (const char* p = kWords;; ++p) {
        if (*p == ' ' || !*p) {
            if (!word.empty())
                add(word);
            word.clear();
            if (!*p)
                break;
        } else {
            word += *p;
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Writes a small sentence encoder with random weights in the sentence-transformers layout"};
    std::string out, pooling = "mean";
    uint64_t seed = 1;
    int hidden = 32, layers = 2, heads = 4, ffn = 64, positions = 64, maxTokens = 48;
    bool normalize = true;
    std::string queryPrompt, documentPrompt;
    app.add_option("--out", out, "directory to write (created)")->required();
    app.add_option("--seed", seed, "random seed");
    app.add_option("--hidden", hidden);
    app.add_option("--layers", layers);
    app.add_option("--heads", heads);
    app.add_option("--ffn", ffn);
    app.add_option("--positions", positions, "max_position_embeddings");
    app.add_option("--max-tokens", maxTokens, "max_seq_length");
    app.add_option("--pooling", pooling, "cls, mean or max")->check(CLI::IsMember({"cls", "mean", "max"}));
    app.add_option("--query-prompt", queryPrompt);
    app.add_option("--document-prompt", documentPrompt);
    // The leading "!" makes the flag store false when it is given, which is why normalize starts
    // as true.
    app.add_flag("!--no-normalize", normalize, "no Normalize module");
    // The macro returns from main itself, on --help as well as on a bad option, so nothing has
    // been written at that point.
    CLI11_PARSE(app, argc, argv);

    try {
        const std::filesystem::path dir(out);
        // Creates the output directory too, as the parent of 1_Pooling; directories that exist
        // already are no error.
        std::filesystem::create_directories(dir / "1_Pooling");
        const std::vector<std::string> vocab = vocabulary();
        // This one count goes into vocab_size and into the rows of the word embeddings, which have
        // to agree with the ids in tokenizer.json.
        const int v = static_cast<int>(vocab.size());

        ordered_json modules =
            {{{"idx", 0}, {"name", "0"}, {"path", ""}, {"type", "sentence_transformers.models.Transformer"}},
             {{"idx", 1}, {"name", "1"}, {"path", "1_Pooling"}, {"type", "sentence_transformers.models.Pooling"}}};
        // The module is just an entry in the list: no 2_Normalize folder is written for it.
        if (normalize)
            modules.push_back({{"idx", 2},
                               {"name", "2"},
                               {"path", "2_Normalize"},
                               {"type", "sentence_transformers.models.Normalize"}});
        save(dir / "modules.json", modules);
        // Exactly one of the first three modes is true, since the option check admits no other
        // pooling name.
        save(dir / "1_Pooling" / "config.json",
             {{"word_embedding_dimension", hidden},
              {"pooling_mode_cls_token", pooling == "cls"},
              {"pooling_mode_mean_tokens", pooling == "mean"},
              {"pooling_mode_max_tokens", pooling == "max"},
              {"pooling_mode_mean_sqrt_len_tokens", false}});
        // Lower-casing is left to the normaliser in tokenizer.json, hence false here.
        save(dir / "sentence_bert_config.json", {{"max_seq_length", maxTokens}, {"do_lower_case", false}});
        // One prompt is enough for the file to be written; the other then appears in it as an
        // empty string.
        if (!queryPrompt.empty() || !documentPrompt.empty())
            save(dir / "config_sentence_transformers.json",
                 {{"prompts", {{"query", queryPrompt}, {"document", documentPrompt}}},
                  {"default_prompt_name", nullptr}});
        save(dir / "config.json",
             {{"architectures", {"BertModel"}},
              {"hidden_act", "gelu"},
              {"hidden_size", hidden},
              {"intermediate_size", ffn},
              {"layer_norm_eps", 1e-12},
              {"max_position_embeddings", positions},
              {"model_type", "bert"},
              {"num_attention_heads", heads},
              {"num_hidden_layers", layers},
              {"pad_token_id", 0},
              {"position_embedding_type", "absolute"},
              {"type_vocab_size", 2},
              {"vocab_size", v}});
        save(dir / "tokenizer.json", makeencoder::bertTokenizerJson(vocab));

        // Weights of a trained model's sizes: matrices N(0, 0.02 * 6), norms near 1.
        std::vector<llm::TensorSpec> tensors = {
            {"embeddings.word_embeddings.weight", "F32", {v, hidden}},
            {"embeddings.position_embeddings.weight", "F32", {positions, hidden}},
            {"embeddings.token_type_embeddings.weight", "F32", {2, hidden}},
            {"embeddings.LayerNorm.weight", "F32", {hidden}},
            {"embeddings.LayerNorm.bias", "F32", {hidden}},
            {"embeddings.position_ids", "I64", {1, positions}},
        };
        // Matrix shapes are {outputs, inputs}, so the two feed-forward matrices mirror each other:
        // {64, 32} and {32, 64} by default. The number of heads changes config.json but no tensor
        // size.
        for (int l = 0; l < layers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l) + ".";
            for (const char* part : {"query", "key", "value"}) {
                tensors.push_back({p + "attention.self." + part + ".weight", "F32", {hidden, hidden}});
                tensors.push_back({p + "attention.self." + part + ".bias", "F32", {hidden}});
            }
            tensors.push_back({p + "attention.output.dense.weight", "F32", {hidden, hidden}});
            tensors.push_back({p + "attention.output.dense.bias", "F32", {hidden}});
            tensors.push_back({p + "attention.output.LayerNorm.weight", "F32", {hidden}});
            tensors.push_back({p + "attention.output.LayerNorm.bias", "F32", {hidden}});
            tensors.push_back({p + "intermediate.dense.weight", "F32", {ffn, hidden}});
            tensors.push_back({p + "intermediate.dense.bias", "F32", {ffn}});
            tensors.push_back({p + "output.dense.weight", "F32", {hidden, ffn}});
            tensors.push_back({p + "output.dense.bias", "F32", {hidden}});
            tensors.push_back({p + "output.LayerNorm.weight", "F32", {hidden}});
            tensors.push_back({p + "output.LayerNorm.bias", "F32", {hidden}});
        }
        // One stream serves the whole file, so a tensor's values depend on what was drawn before
        // it. Adding, resizing or reordering a tensor changes those filled after it, even with the
        // same seed.
        Rng rng{seed};
        llm::writeSafetensors(dir / "model.safetensors", tensors, [&](const llm::TensorSpec& t, std::FILE* f) {
            // Elements from bytes: the default position embeddings, 64 x 32 floats, take 8192
            // bytes and give n = 2048.
            const int64_t n = t.byteSize() / (t.dtype == "I64" ? 8 : 4);
            const bool norm = t.name.find("LayerNorm.weight") != std::string::npos;
            const bool bias = t.name.find("bias") != std::string::npos;
            for (int64_t i = 0; i < n; ++i) {
                // The position ids are simply 0, 1, 2 and so on, and take nothing from the random
                // stream.
                if (t.dtype == "I64") {
                    const int64_t position = i;
                    std::fwrite(&position, 8, 1, f);
                    continue;
                }
                // The norm test comes first and matches layer norm weights alone, which lie around
                // 1; layer norm biases fall under the bias case and lie around 0 like the others.
                const float value =
                    static_cast<float>(norm ? 1.0 + 0.1 * rng.normal() : (bias ? 0.05 : 0.12) * rng.normal());
                std::fwrite(&value, 4, 1, f);
            }
        });
    } catch (const std::exception& e) {
        std::cerr << "ondrel-make-encoder: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
