// The sentence encoder on small generated encoders (ondrel-make-encoder) against a plain float64
// evaluation written here from the architecture alone: BERT's embeddings, post-norm layers with
// the exact GELU, then the pooling and normalisation the folder's files ask for; and the files
// the encoder refuses.
#include "llm/encoder/SentenceEncoder.h"
#include "llm/Error.h"

#include "TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Role = llm::SentenceEncoder::Role;

// The tests load generated encoder folders and check vectors, tokens, identity and refusals. For
// the vectors, the encoder under test makes the tokens, and Reference computes from those same
// tokens and the folder's raw tensors what embed should return; so that comparison covers the
// arithmetic, while prompts and cutting are checked on tokens in a test of their own. The refusal
// test damages one file at a time in a temporary copy and looks for the expected words in the
// error.
const fs::path kModels = ONDREL_LLM_TEST_MODELS;

using testfiles::readFile;

// A float64 BERT sentence encoder over the float32 tensors of a generated folder.
class Reference {
public:
    // Reads the sizes and pooling choices from the folder's JSON files, then every F32 tensor,
    // widened to double. Shapes are not kept: linear and norm work them out from the lengths of
    // the vectors they are given.
    explicit Reference(const fs::path& dir)
    {
        const json config = json::parse(readFile(dir / "config.json"));
        hidden_ = config["hidden_size"];
        heads_ = config["num_attention_heads"];
        layers_ = config["num_hidden_layers"];
        eps_ = config["layer_norm_eps"];
        const json pooling = json::parse(readFile(dir / "1_Pooling" / "config.json"));
        cls_ = pooling["pooling_mode_cls_token"];
        max_ = pooling["pooling_mode_max_tokens"];
        // Normalisation is a module of its own in the list, so finding its name anywhere in the
        // text is enough to switch it on.
        normalize_ = readFile(dir / "modules.json").find("Normalize") != std::string::npos;

        const std::string file = readFile(dir / "model.safetensors");
        // The file begins with an 8-byte header length, then the JSON header, then the data.
        // Tensor offsets count from the end of the header, hence 8 + headerBytes is added to each.
        uint64_t headerBytes;
        std::memcpy(&headerBytes, file.data(), 8);
        const json header = json::parse(file.substr(8, headerBytes));
        for (const auto& [name, entry] : header.items()) {
            // The name has to be tested first: the metadata entry need not have a "dtype", and
            // operator[] on a const json object requires the key to exist.
            if (name == "__metadata__" || entry["dtype"] != "F32")
                continue;
            const std::size_t begin = entry["data_offsets"][0], end = entry["data_offsets"][1];
            std::vector<double>& values = tensors_[name];
            for (std::size_t at = 8 + headerBytes + begin; at < 8 + headerBytes + end; at += 4) {
                float v;
                // Copied rather than cast, since the header's length may leave the data unaligned
                // for a float.
                std::memcpy(&v, file.data() + at, 4);
                values.push_back(v);
            }
        }
    }

    // Takes tokens that already include the special ones and returns one vector of hidden_ values.
    // There is no attention mask, because a single text has no padding: each token attends to all
    // n.
    std::vector<double> embed(const std::vector<int32_t>& tokens) const
    {
        const int n = static_cast<int>(tokens.size()), h = hidden_, d = h / heads_;
        std::vector<std::vector<double>> x(n, std::vector<double>(h));
        // Tables are flat, one row of h values per entry, so token 5 with h = 32 starts at 160.
        // The token type table is read at its first row only, as the whole input is one segment.
        for (int t = 0; t < n; ++t)
            for (int i = 0; i < h; ++i)
                x[t][i] = at("embeddings.word_embeddings.weight")[tokens[t] * h + i] +
                    at("embeddings.position_embeddings.weight")[t * h + i] +
                    at("embeddings.token_type_embeddings.weight")[i];
        for (auto& row : x)
            row = norm(row, "embeddings.LayerNorm");
        for (int l = 0; l < layers_; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l) + ".";
            std::vector<std::vector<double>> q(n), k(n), v(n), context(n, std::vector<double>(h, 0.0));
            for (int t = 0; t < n; ++t) {
                q[t] = linear(x[t], p + "attention.self.query");
                k[t] = linear(x[t], p + "attention.self.key");
                v[t] = linear(x[t], p + "attention.self.value");
            }
            // Each head works on its own slice of d values: with h = 32 and 4 heads, head 1 reads
            // and writes places 8 to 15. The slices of context do not overlap, so the heads can
            // add into it in turn.
            for (int head = 0; head < heads_; ++head)
                for (int t = 0; t < n; ++t) {
                    std::vector<double> w(n);
                    double top = -INFINITY, sum = 0;
                    for (int j = 0; j < n; ++j) {
                        double dot = 0;
                        for (int i = head * d; i < (head + 1) * d; ++i)
                            dot += q[t][i] * k[j][i];
                        w[j] = dot / std::sqrt(double(d));
                        top = std::max(top, w[j]);
                    }
                    // Subtracting the largest score makes the greatest exponent 0, so exp cannot
                    // overflow; the common factor cancels when w[j] is divided by sum.
                    for (double& e : w)
                        sum += e = std::exp(e - top);
                    for (int j = 0; j < n; ++j)
                        for (int i = head * d; i < (head + 1) * d; ++i)
                            context[t][i] += w[j] / sum * v[j][i];
                }
            // x may be overwritten from here on, since the queries, keys, values and context of
            // every token were taken from the old x above. Both residual sums are normalised after
            // the addition, and the second one adds the already normalised x[t].
            for (int t = 0; t < n; ++t) {
                std::vector<double> a = linear(context[t], p + "attention.output.dense");
                for (int i = 0; i < h; ++i)
                    a[i] += x[t][i];
                x[t] = norm(a, p + "attention.output.LayerNorm");
                std::vector<double> inner = linear(x[t], p + "intermediate.dense");
                // The exact GELU is e times the normal distribution function at e, written with
                // erfc: 0 stays 0, and 1 becomes about 0.841.
                for (double& e : inner)
                    e = 0.5 * e * std::erfc(-e / std::sqrt(2.0));
                std::vector<double> out = linear(inner, p + "output.dense");
                for (int i = 0; i < h; ++i)
                    out[i] += x[t][i];
                x[t] = norm(out, p + "output.LayerNorm");
            }
        }
        // Maximum pooling has to start below every value, or a column of negatives would come out
        // as 0; the mean starts at 0 because it is summed. If both flags are set, the
        // classification token wins, here and in the loop.
        std::vector<double> pooled(h, cls_ ? 0.0 : max_ ? -INFINITY : 0.0);
        // The mean and the maximum run over all tokens, the special ones included.
        for (int t = 0; t < n; ++t)
            for (int i = 0; i < h; ++i) {
                if (cls_)
                    pooled[i] = x[0][i];
                else if (max_)
                    pooled[i] = std::max(pooled[i], x[t][i]);
                else
                    pooled[i] += x[t][i] / n;
            }
        if (normalize_) {
            double length = 0;
            for (double e : pooled)
                length += e * e;
            for (double& e : pooled)
                e /= std::sqrt(length);
        }
        return pooled;
    }

private:
    // A tensor that is absent, or was skipped as not F32, throws std::out_of_range here instead of
    // being read as empty.
    const std::vector<double>& at(const std::string& name) const { return tensors_.at(name); }

    // The bias gives the output's length and its starting values. The weight is stored by rows,
    // one for each output: with two inputs, out[1] uses w[2] and w[3].
    std::vector<double> linear(const std::vector<double>& x, const std::string& name) const
    {
        const std::vector<double>& w = at(name + ".weight");
        std::vector<double> out = at(name + ".bias");
        for (std::size_t r = 0; r < out.size(); ++r)
            for (std::size_t c = 0; c < x.size(); ++c)
                out[r] += w[r * x.size() + c] * x[c];
        return out;
    }

    // The variance is divided by the number of values, not by one less, and eps is added inside
    // the root. {1, 3} has mean 2 and variance 1, so with a tiny eps it becomes about {-1, 1}
    // before the weight and bias.
    std::vector<double> norm(const std::vector<double>& x, const std::string& name) const
    {
        double mean = 0, variance = 0;
        for (double e : x)
            mean += e / x.size();
        for (double e : x)
            variance += (e - mean) * (e - mean) / x.size();
        std::vector<double> out(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            out[i] = (x[i] - mean) / std::sqrt(variance + eps_) * at(name + ".weight")[i] + at(name + ".bias")[i];
        return out;
    }

    int hidden_ = 0, heads_ = 0, layers_ = 0;
    double eps_ = 0;
    bool cls_ = false, max_ = false, normalize_ = false;
    // Flat values by the tensor's name in the file; filled in the constructor and only read
    // afterwards.
    std::map<std::string, std::vector<double>> tensors_;
};

// The long text must stay at index 3, where the cutting test looks for it.
const char* kTexts[] = {
    "",
    "the herons nest in winter",
    "Hello, World! Café ß 日本 [SEP] 1,23",
    // longer than the 48 tokens the generated encoders read
    "the admiral wrote a letter to the captain about the house by the river and the family of the city, "
    "then the captain answered the letter with a question about the report and the number of the year, "
    "and nobody knew what the answer to that question was",
};

// name is both the folder under kModels and the source of the test's name; description only
// appears in messages.
struct Folder {
    const char* name;
    const char* description;
};

// GoogleTest finds this through Folder's namespace, so it must stay in the same one; otherwise a
// failure would show the parameter's raw bytes.
void PrintTo(const Folder& f, std::ostream* os)
{
    *os << f.name << " (" << f.description << ")";
}

// Holds no state; it only ties the tests to their Folder parameter.
class EncoderAgainstReference : public ::testing::TestWithParam<Folder> { };

TEST_P(EncoderAgainstReference, VectorsMatchAFloat64Evaluation)
{
    const fs::path dir = kModels / GetParam().name;
    const auto encoder = llm::SentenceEncoder::load(dir, 2);
    const Reference reference(dir);
    for (const char* text : kTexts)
        for (Role role : {Role::Document, Role::Query}) {
            // The reference gets exactly the tokens the encoder reads for this role, prompt
            // included, so a wrong tokenisation would not show up here.
            const std::vector<int32_t> tokens = encoder->tokens(text, role);
            ASSERT_LE(tokens.size(), encoder->maxTokens());
            const std::vector<float> got = encoder->embed(text, role);
            const std::vector<double> want = reference.embed(tokens);
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got.size(), encoder->dimension());
            double length = 0;
            for (double e : want)
                length += e * e;
            // The tolerance grows with the reference vector's length, because not every folder
            // normalises: 2e-5 at length 1, 1e-4 at length 5.
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 2e-5 * std::sqrt(length)) << text << ", value " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(Folders, EncoderAgainstReference,
                         ::testing::Values(Folder{"encoder-mean", "mean pooling, normalised"},
                                           Folder{"encoder-cls-raw", "the classification token, not normalised"},
                                           Folder{"encoder-max-prompts", "max pooling, query and document prompts"}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "encoder-cls-raw" becomes "encoder_cls_raw".
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

TEST(SentenceEncoder, PromptsComeBeforeTheTextAndLongTextsAreCut)
{
    const auto plain = llm::SentenceEncoder::load(kModels / "encoder-mean", 1);
    const auto prompted = llm::SentenceEncoder::load(kModels / "encoder-max-prompts", 1);
    EXPECT_EQ(prompted->prompt(Role::Query), "query: ");
    EXPECT_EQ(prompted->prompt(Role::Document), "passage: ");
    // Comparing with the plain encoder works only while both folders split text into the same
    // token ids.
    EXPECT_EQ(prompted->tokens("the herons", Role::Query), plain->tokens("query: the herons"));
    EXPECT_EQ(prompted->tokens("the herons", Role::Document), plain->tokens("passage: the herons"));
    // A folder without prompts has to give the same tokens for either role.
    EXPECT_EQ(plain->tokens("the herons", Role::Query), plain->tokens("the herons", Role::Document));

    const std::vector<int32_t> cut = plain->tokens(kTexts[3]);
    EXPECT_EQ(cut.size(), 48u);
    // The empty text still ends in the closing token, which makes it a source for that id. The cut
    // must therefore drop text tokens and keep the last of the 48 places for it.
    EXPECT_EQ(cut.back(), plain->tokens("").back()) << "the separator token stays last";
}

TEST(SentenceEncoder, IdentityNamesTheWeightsAndSettings)
{
    const auto a = llm::SentenceEncoder::load(kModels / "encoder-mean", 1);
    // The second argument of load differs on purpose: it must not change the identity.
    EXPECT_EQ(a->identity(), llm::SentenceEncoder::load(kModels / "encoder-mean", 2)->identity());
    EXPECT_NE(a->identity(), llm::SentenceEncoder::load(kModels / "encoder-mean-seed2", 1)->identity());
    EXPECT_NE(a->identity(), llm::SentenceEncoder::load(kModels / "encoder-cls-raw", 1)->identity());
    // rfind from position 0 can only match at the very start, so this is a test for a prefix.
    EXPECT_EQ(a->identity().rfind("models/encoder-mean 32 ", 0), 0u) << a->identity();
}

// Folders the encoder would run differently from the library are refused, naming the fault.
TEST(SentenceEncoder, RefusesFoldersItWouldNotRunAsPublished)
{
    // file is what to damage, contents what to put there, and message a part of the error
    // expected. For config.json the contents are a patch; for the other files they replace
    // everything.
    struct Damage {
        const char* file;
        const char* contents;
        const char* message;
    };
    const Damage damages[] = {
        {"modules.json",
         R"([{"type": "sentence_transformers.models.Transformer", "path": ""},
             {"type": "sentence_transformers.models.Pooling", "path": "1_Pooling"},
             {"type": "sentence_transformers.models.Dense", "path": "2_Dense"}])",
         "models.Dense"},
        {"modules.json", R"([{"type": "sentence_transformers.models.Transformer", "path": ""}])", "no Transformer followed"},
        {"1_Pooling/config.json", R"({"word_embedding_dimension": 32})", "names no pooling"},
        {"config.json", R"({"model_type": "bert", "hidden_act": "relu"})", "only \"gelu\""},
        {"config.json", R"({"model_type": "roberta"})", "not \"bert\""},
        // positive, but zero once held as the float the norm uses (found by fuzzing)
        {"config.json", R"({"layer_norm_eps": 1e-74})", "too small to be held as a float"},
        {"model.safetensors", "", "model.safetensors"},
    };
    const fs::path source = kModels / "encoder-mean";
    for (const Damage& d : damages) {
        // The process id keeps test processes running at the same time out of each other's copy,
        // and remove_all clears what an interrupted run with the same id may have left.
        const fs::path copy = fs::temp_directory_path() / ("ondrel-encoder-damage-" + std::to_string(::getpid()));
        fs::remove_all(copy);
        fs::copy(source, copy, fs::copy_options::recursive);
        json config = json::parse(readFile(copy / "config.json"));
        std::string contents = d.contents;
        if (std::string(d.file) == "config.json") {
            // The patch changes only the keys it names and keeps the rest, so the folder differs
            // from a working one in just the setting under test.
            config.merge_patch(json::parse(d.contents));
            contents = config.dump();
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load reads the file.
        std::ofstream(copy / d.file, std::ios::binary | std::ios::trunc) << contents;
        try {
            llm::SentenceEncoder::load(copy, 1);
            // This failure does not leave the test, so the copy is still removed and the remaining
            // cases still run.
            ADD_FAILURE() << d.file << " = " << d.contents << " was accepted";
        } catch (const llm::Error& e) {
            // Matching the message ensures the folder was refused for this damage and not for some
            // other reason.
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
        }
        fs::remove_all(copy);
    }
}

}  // namespace
