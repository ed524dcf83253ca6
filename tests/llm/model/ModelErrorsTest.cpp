// Damaged model files, unsupported configurations and prompts that do not fit: each ends in
// an llm::Error whose message says what is wrong, never in a crash.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/Error.h"
#include "llm/model/LlamaModel.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The tests copy from this folder or load straight from it; they do not write into it, so cases
// running in parallel can share it.
const fs::path kModels = ONDREL_LLM_TEST_MODELS;

std::string readText(const fs::path& p)
{
    // Binary mode keeps each byte as it is in the file. A file that cannot be opened gives an
    // empty string here, not an error.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& p, const std::string& text)
{
    // The stream closes when the function returns, so a load that follows sees the whole text.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A safetensors file split into its header (JSON) and its data bytes, written back with a
// changed header: the data offsets stay relative to the end of the header.
struct Safetensors {
    // Keeps the keys in file order, so a saved header differs from the original only where a case
    // edited it.
    ordered_json header;
    std::string data;

    // Expects an intact file: the first eight bytes are read without a length check, so a case
    // must edit the header before it cuts the file short.
    explicit Safetensors(const fs::path& p)
    {
        const std::string all = readText(p);
        uint64_t n = 0;
        // The header length is little-endian, so the loop starts at the highest byte. Bytes 2C 01
        // followed by six zeros give 1 after i = 1, then 1 << 8 | 0x2C = 300. The cast to unsigned
        // char keeps bytes from 0x80 up from being sign-extended into the higher bits.
        for (int i = 7; i >= 0; --i)
            n = n << 8 | static_cast<unsigned char>(all[i]);
        header = ordered_json::parse(all.substr(8, n));
        data = all.substr(8 + n);
    }
    void save(const fs::path& p) const
    {
        // The length is taken from the new text, so an edit may make the header longer or shorter
        // without touching any offset.
        const std::string h = header.dump();
        std::string out(8, '\0');
        // The reverse of the constructor's loop: a length of 300 is stored as 2C 01 and six zeros.
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<char>((h.size() >> (8 * i)) & 0xff);
        writeText(p, out + h + data);
    }
};

// A fresh copy of a generated model that a case may damage (one folder per case: the
// cases may run in parallel processes).
fs::path copyModel(const std::string& name, const std::string& caseName)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("core-damaged-" + caseName);
    // Leftovers of an earlier run have to go first, because fs::copy without options reports an
    // error when a target file already exists. It also copies only the files directly in the
    // folder, not those in subfolders.
    fs::remove_all(dir);
    fs::copy(kModels / name, dir);
    return dir;
}

// Changes the header in place and leaves the tensor bytes alone, so a case can make the
// description contradict the data.
void editHeader(const fs::path& file, const std::function<void(ordered_json&)>& edit)
{
    Safetensors s(file);
    edit(s.header);
    s.save(file);
}

// The same read, edit and write back for config.json; the weights are not touched.
void editConfig(const fs::path& dir, const std::function<void(ordered_json&)>& edit)
{
    ordered_json c = ordered_json::parse(readText(dir / "config.json"));
    edit(c);
    writeText(dir / "config.json", c.dump(2));
}

struct Damage {
    // Serves as both the test name and the end of the folder name, so it must be unique and hold
    // only letters, digits and underscores.
    const char* name;
    const char* model;  // which generated model to copy
    // Gets the folder of the copy, not of the original model.
    std::function<void(const fs::path&)> damage;
    // Each part must occur somewhere in the message; their order is not checked.
    std::vector<std::string> expected;  // parts of the message
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Damage. Without it a failing case would be printed as raw bytes.
void PrintTo(const Damage& d, std::ostream* os)
{
    *os << d.name;
}

class DamagedModel : public ::testing::TestWithParam<Damage> { };

TEST_P(DamagedModel, LoadFailsWithAReadableError)
{
    const Damage& d = GetParam();
    const fs::path dir = copyModel(d.model, d.name);
    d.damage(dir);
    // Only llm::Error reaches the checks below. An exception of another type leaves the test body
    // and googletest reports it as a failure, as does a load that succeeds.
    try {
        auto model = llm::LlamaModel::load(dir, 1);
        FAIL() << "the damaged model loaded";
    } catch (const llm::Error& e) {
        const std::string message = e.what();
        for (const std::string& part : d.expected)
            EXPECT_NE(message.find(part), std::string::npos) << "message: " << message << "\nexpected: " << part;
    }
}

const char* kTiny = "mha-hd64-untied-scaled";
const char* kSharded = "gqa3-hd128-tied-scaled";
// A name prefix: the cases append ".weight" or ".biases" to reach one tensor. It must match the
// model exactly, since operator[] on the header adds a null entry for an unknown key.
const char* kQ = "model.layers.1.self_attn.q_proj";

std::vector<Damage> damages()
{
    // The cases capture this helper by value, because their lambdas run after damages() has
    // returned and its locals are gone.
    auto st = [](const fs::path& dir) { return dir / "model.safetensors"; };
    return {
        {"truncated_file",
         kTiny,
         [=](const fs::path& dir) { fs::resize_file(st(dir), fs::file_size(st(dir)) * 2 / 3); },
         {"model.safetensors", "outside the file", "damaged or incomplete"}},
        {"shorter_than_its_header_length",
         kTiny,
         [=](const fs::path& dir) { fs::resize_file(st(dir), 100); },
         {"model.safetensors", "header length", "past the end of the file"}},
        {"empty_file",
         kTiny,
         [=](const fs::path& dir) { fs::resize_file(st(dir), 0); },
         {"model.safetensors", "too short"}},
        {"header_not_json",
         kTiny,
         [=](const fs::path& dir) {
             std::string all = readText(st(dir));
             // Byte 8 is the first character of the JSON, right after the length. No JSON text
             // starts with x, while the length itself stays correct, so it is the parsing that
             // fails.
             all[8] = 'x';
             writeText(st(dir), all);
         },
         {"model.safetensors", "not valid JSON"}},
        {"offsets_past_the_end",
         kTiny,
         [=](const fs::path& dir) {
             editHeader(st(dir), [](ordered_json& h) {
                 auto& off = h["model.norm.weight"]["data_offsets"];
                 // The size is read before the offsets are replaced and then kept, so shape and
                 // byte count still agree and only the position is wrong. Offsets {100, 356} would
                 // become {2^40, 2^40 + 256}.
                 const uint64_t size = off[1].get<uint64_t>() - off[0].get<uint64_t>();
                 off = {uint64_t(1) << 40, (uint64_t(1) << 40) + size};
             });
         },
         {"model.norm.weight", "outside the file"}},
        {"overlapping_tensors",
         kTiny,
         [=](const fs::path& dir) {
             editHeader(st(dir), [](ordered_json& h) {
                 // the final norm laid over the start of the q_proj words
                 const uint64_t begin = h[std::string(kQ) + ".weight"]["data_offsets"][0].get<uint64_t>() + 4;
                 auto& off = h["model.norm.weight"]["data_offsets"];
                 // Keeping the size again leaves the overlap as the thing to detect. With q_proj
                 // starting at 1000 and a norm of 256 bytes, the norm would cover 1004 to 1260.
                 const uint64_t size = off[1].get<uint64_t>() - off[0].get<uint64_t>();
                 off = {begin, begin + size};
             });
         },
         {"overlap"}},
        {"size_not_matching_shape",
         kTiny,
         [=](const fs::path& dir) {
             // The offsets stay as they were, so the bytes that three elements need no longer
             // match the range in the header.
             editHeader(st(dir), [](ordered_json& h) { h["model.norm.weight"]["shape"] = {3}; });
         },
         {"model.norm.weight", "bytes"}},
        {"wrong_shape_same_size",
         kTiny,
         [=](const fs::path& dir) {
             editHeader(st(dir), [](ordered_json& h) {
                 auto& shape = h[std::string(kQ) + ".weight"]["shape"];
                 // Swapping the dimensions keeps the element count, as 128 x 64 and 64 x 128 both
                 // hold 8192, so a size check passes and only a comparison with the expected shape
                 // can fail. The case needs a tensor that is not square.
                 shape = {shape[1], shape[0]};
             });
         },
         {std::string(kQ) + ".weight", "shape"}},
        {"wrong_dtype_same_size",
         kTiny,
         [=](const fs::path& dir) {
             // F32 and U32 elements both take four bytes, so the size still fits and the type
             // itself has to be compared.
             editHeader(st(dir), [](ordered_json& h) { h[std::string(kQ) + ".weight"]["dtype"] = "F32"; });
         },
         {std::string(kQ) + ".weight", "F32", "U32"}},
        {"unsupported_dtype",
         kTiny,
         [=](const fs::path& dir) {
             editHeader(st(dir), [](ordered_json& h) { h["model.norm.weight"]["dtype"] = "I8"; });
         },
         {"model.norm.weight", "I8"}},
        {"scales_and_biases_disagree",
         kTiny,
         [=](const fs::path& dir) {
             // Only the biases change, so the case relies on the scales having a type other than
             // BF16.
             editHeader(st(dir), [](ordered_json& h) { h[std::string(kQ) + ".biases"]["dtype"] = "BF16"; });
         },
         {kQ, "scales and biases"}},
        {"missing_tensor",
         kTiny,
         [=](const fs::path& dir) {
             editHeader(st(dir), [](ordered_json& h) {
                 // The entry is renamed rather than dropped: its bytes stay described by the
                 // header, and only the name the loader looks for is gone.
                 h["model.layers.1.mlp.down_proj.scale"] = h["model.layers.1.mlp.down_proj.scales"];
                 h.erase("model.layers.1.mlp.down_proj.scales");
             });
         },
         {"model.layers.1.mlp.down_proj.scales", "missing"}},
        {"missing_lm_head_when_untied",
         kTiny,
         [=](const fs::path& dir) {
             // Untied embeddings are set explicitly, since the output weights are required only
             // when they are not shared with the embeddings. The tensor is then renamed, as in the
             // case above.
             editConfig(dir, [](ordered_json& c) { c["tie_word_embeddings"] = false; });
             editHeader(st(dir), [](ordered_json& h) {
                 h["unused.weight"] = h["lm_head.weight"];
                 h.erase("lm_head.weight");
             });
         },
         {"lm_head.weight", "missing"}},
        {"config_shape_disagrees_with_tensors",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["intermediate_size"] = 320; }); },
         {"mlp.gate_proj", "shape"}},
        {"no_weights_file", kTiny, [=](const fs::path& dir) { fs::remove(st(dir)); }, {"no model.safetensors"}},
        {"missing_shard",
         kSharded,
         [=](const fs::path& dir) { fs::remove(dir / "model-00002-of-00002.safetensors"); },
         {"model-00002-of-00002.safetensors"}},
        {"index_names_a_path_outside",
         kSharded,
         [=](const fs::path& dir) {
             ordered_json index = ordered_json::parse(readText(dir / "model.safetensors.index.json"));
             // The index maps tensor names to shard files; this entry climbs out of the model
             // folder and must be refused for its name.
             index["weight_map"]["model.norm.weight"] = "../model.safetensors";
             writeText(dir / "model.safetensors.index.json", index.dump());
         },
         {"invalid file"}},
        {"no_config", kTiny, [=](const fs::path& dir) { fs::remove(dir / "config.json"); }, {"config.json"}},
        {"config_not_json",
         kTiny,
         [=](const fs::path& dir) { writeText(dir / "config.json", "{\"hidden_size\": "); },
         {"config.json", "not valid JSON"}},
        {"eight_bit_weights",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["quantization"]["bits"] = 8; }); },
         {"8 bits", "only 4-bit"}},
        {"group_size_32",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["quantization"]["group_size"] = 32; }); },
         {"group size 32"}},
        {"not_quantised",
         kTiny,
         [=](const fs::path& dir) {
             editConfig(dir, [](ordered_json& c) {
                 // Both keys are removed, so that no settings remain under either name.
                 c.erase("quantization");
                 c.erase("quantization_config");
             });
         },
         {"not quantised"}},
        {"other_architecture",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["model_type"] = "mistral"; }); },
         {"mistral"}},
        {"other_rope_scaling",
         kTiny,
         [=](const fs::path& dir) {
             // A braced list whose elements are all pairs starting with a string becomes a JSON
             // object, not an array, so this gives a well-formed rope_scaling of another type.
             editConfig(dir, [](ordered_json& c) { c["rope_scaling"] = {{"type", "yarn"}, {"factor", 4.0}}; });
         },
         {"rope_scaling", "yarn"}},
        {"heads_not_a_multiple_of_kv_heads",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["num_key_value_heads"] = 3; }); },
         {"num_key_value_heads"}},
        {"missing_hidden_size",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c.erase("hidden_size"); }); },
         {"hidden_size"}},
        {"negative_layer_count",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["num_hidden_layers"] = -2; }); },
         {"num_hidden_layers"}},
        {"head_dim_zero",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["head_dim"] = 0; }); },
         {"config.json", "head_dim"}},
        {"head_dim_null_with_uneven_heads",
         kTiny,
         [=](const fs::path& dir) {
             editConfig(dir, [](ordered_json& c) {
                 // With head_dim null the head size has to come from hidden_size divided by the
                 // heads, which three heads do not divide evenly. The key/value heads are set to 3
                 // as well, so the check of heads against key/value heads (3 % 3 = 0) does not
                 // fail instead.
                 c["head_dim"] = nullptr;
                 c["num_attention_heads"] = 3;
                 c["num_key_value_heads"] = 3;
             });
         },
         {"config.json", "not a multiple of num_attention_heads"}},
        {"heads_times_head_dim_overflowing",
         kTiny,
         [=](const fs::path& dir) {
             editConfig(dir, [](ordered_json& c) {
                 // Each value fits in an int, but 2^22 x 2^10 = 2^32 does not fit in 32 bits and
                 // would wrap to 0. Equal head counts keep the ratio check satisfied.
                 c["num_attention_heads"] = 1 << 22;
                 c["num_key_value_heads"] = 1 << 22;
                 c["head_dim"] = 1 << 10;
             });
         },
         {"config.json", "num_attention_heads x head_dim is too large"}},
        {"boolean_given_as_a_string",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["tie_word_embeddings"] = "false"; }); },
         {"config.json", "tie_word_embeddings", "not true or false"}},
        {"bias_given_as_a_string",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["attention_bias"] = "true"; }); },
         {"config.json", "attention_bias", "not true or false"}},
        {"number_beyond_float",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["rope_theta"] = 1e300; }); },
         {"config.json", "rope_theta", "out of range"}},
        {"rope_scaling_not_an_object",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) { c["rope_scaling"] = 8; }); },
         {"config.json", "rope_scaling is not an object"}},
        {"eos_token_outside_the_vocabulary",
         kTiny,
         [=](const fs::path& dir) { editConfig(dir, [](ordered_json& c) {
                                        // The first id is ordinary and the second, 1,073,741,824,
                                        // is far too large, so checking only the first entry of
                                        // the list would miss it.
                                        c["eos_token_id"] = {1, 1 << 30};
                                    }); },
         {"config.json", "eos_token_id"}},
        {"safetensors_header_over_the_format_limit",
         kTiny,
         [=](const fs::path& dir) {
             std::string all = readText(st(dir));
             // Writes 2^40 as the header length: byte 5 becomes 1 and the others 0. The length is
             // also past the end of the file, so the expected message requires the limit to be
             // checked first.
             for (int i = 0; i < 8; ++i)
                 all[i] = static_cast<char>(((uint64_t(1) << 40) >> (8 * i)) & 0xff);
             writeText(st(dir), all);
         },
         {"model.safetensors", "over the format's limit"}},
    };
}

// The generator turns each case's name into the last part of the test name, so a single case can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedModel, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// A model whose context (max_position_embeddings) is 640 tokens.
const char* kShortContext = "mha-hd128-untied-plain";

TEST(ContextLimit, APromptLongerThanTheContextFailsAndLeavesTheStateAsItWas)
{
    auto model = llm::LlamaModel::load(kModels / kShortContext, 2);
    ASSERT_EQ(model->config().maxPositionEmbeddings, 640);
    auto state = model->newState();
    // One token over the limit; the message must give both the prompt's length and the limit.
    std::vector<int32_t> tokens(641, 5);
    try {
        model->forward(*state, tokens);
        FAIL() << "641 tokens were accepted by a 640-token model";
    } catch (const llm::Error& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("too long"), std::string::npos) << m;
        EXPECT_NE(m.find("641"), std::string::npos) << m;
        EXPECT_NE(m.find("640"), std::string::npos) << m;
    }
    EXPECT_EQ(state->position(), 0u);

    // filling up to the limit works; one more token does not, and the failed attempt
    // leaves the state usable: its logits are those of an uninterrupted run
    const auto tokens640 = [] {
        std::vector<int32_t> t(640);
        // Varied ids from 0 to 499 make the logits depend on the order of the tokens: i = 0 gives
        // 11, i = 13 gives 492 and i = 14 wraps to 29. The vocabulary must hold at least 500
        // entries.
        for (int i = 0; i < 640; ++i)
            t[i] = (i * 37 + 11) % 500;
        return t;
    }();
    model->forward(*state, std::span(tokens640).first(600));
    // 600 + 41 = 641, so the limit applies to the tokens already held plus the new ones, not to
    // one call alone.
    EXPECT_THROW(model->forward(*state, std::vector<int32_t>(41, 9)), llm::Error);
    EXPECT_EQ(state->position(), 600u);
    const auto last = model->forward(*state, std::span(tokens640).subspan(600));
    // Copied before the model runs again, so the comparison below does not depend on how long the
    // returned range stays valid.
    const std::vector<float> got(last.begin(), last.end());
    EXPECT_EQ(state->position(), 640u);
    // The context is now exactly full, so even a single token has to be refused.
    EXPECT_THROW(model->forward(*state, std::vector<int32_t>{1}), llm::Error);

    auto fresh = model->newState();
    // This result holds one row of logits per token, so the row for the last of the 640 tokens
    // starts at 639 * vocab.
    const auto all = model->forwardAll(*fresh, tokens640);
    const std::size_t vocab = got.size();
    // The tolerance is absolute near zero and relative for large values: 0.001 for a logit of 0
    // and 0.021 for one of 20. It allows for rounding differences between a run in two parts and
    // one in a single pass.
    for (std::size_t i = 0; i < vocab; ++i)
        ASSERT_NEAR(got[i], all[639 * vocab + i], 1e-3f * (1 + std::abs(all[639 * vocab + i]))) << i;
}

TEST(ContextLimit, TokenIdsOutsideTheVocabularyAreRefused)
{
    auto model = llm::LlamaModel::load(kModels / kShortContext, 1);
    auto state = model->newState();
    const int vocab = model->config().vocabSize;
    // Valid ids run from 0 to vocab - 1, so these are the nearest bad id on each side and one well
    // beyond.
    for (int32_t bad : {-1, vocab, vocab + 1000}) {
        try {
            // The bad id comes after two good ones, so the position check below also shows that
            // the good ones were not kept.
            model->forward(*state, std::vector<int32_t>{1, 2, bad});
            FAIL() << bad << " was accepted";
        } catch (const llm::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos) << e.what();
        }
        EXPECT_EQ(state->position(), 0u);
    }
    // An empty prompt is an error too, not a call that does nothing.
    EXPECT_THROW(model->forward(*state, std::vector<int32_t>{}), llm::Error);
}

// The address space of this process in bytes (VmSize).
std::size_t addressSpace()
{
    // Linux only. Each pass reads the first word of a line and skips the rest, until the VmSize
    // line gives a value in kB: 2048 would return 2,097,152. If the file cannot be read, the
    // result is 0.
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmSize:") {
            std::size_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// When the cache cannot get the memory it needs, the prompt fails with a message that says
// so, and the state stays as it was. The memory is cut short with an address-space limit,
// in a child process.
TEST(ContextLimit, ACacheLargerThanTheMemoryLeftFailsReadably)
{
    // This style starts the test program afresh for the child instead of continuing from a fork,
    // so threads started by earlier tests do not matter there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // a context of 131,072 tokens; 100,000 of them need about 100 MB of cache
            auto model = llm::LlamaModel::load(kModels / "gqa3-hd64-tied-plain", 1);
            auto state = model->newState();
            const std::vector<int32_t> tokens(100000, 3);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = addressSpace() + (std::size_t(48) << 20);
            setrlimit(RLIMIT_AS, &limit);
            try {
                // Model, state and tokens are allocated before the limit is set, so this call has
                // about 48 MiB of new address space, roughly half of what the cache needs.
                model->forward(*state, tokens);
                std::exit(2);
            } catch (const llm::Error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                // The exit code tells the outcomes apart: 0 for an error with the state unchanged,
                // 3 for an error after the position moved, and 2 above for a prompt that was
                // accepted. The parent also matches the message on stderr.
                std::exit(state->position() == 0 ? 0 : 3);
            }
        },
        ::testing::ExitedWithCode(0), "too long for this computer's memory");
}

}  // namespace
