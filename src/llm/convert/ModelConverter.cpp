/*
 * Turns an unquantised model folder into a 4-bit one. convertModel first does the work that can
 * refuse the model: it builds the new config, plans what happens to each stored tensor and lists
 * the output tensors. It then fills a hidden sibling folder, with the weights streamed through a
 * callback that quantises one matrix at a time, and last renames that folder to its final name.
 * The plans point at views owned by the open weight files, which therefore stay open until the
 * weights are written.
 */
#include "llm/convert/ModelConverter.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "llm/Error.h"
#include "llm/ModelFile.h"
#include "llm/convert/AffineQuantizer.h"
#include "llm/convert/PartialFolder.h"
#include "llm/kernels/ThreadPool.h"
#include "llm/model/ModelConfig.h"
#include "llm/model/SafetensorsWriter.h"
#include "llm/model/WeightFiles.h"

namespace llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The small files of a repository that travel with the weights: tokenizer, template,
// generation settings, licence and card. Weights in other formats are not copied.
bool copiedAsPublished(const fs::path& file)
{
    const std::string name = file.filename().string();
    // The config is written anew by convertModel, and the index describes shards, whereas the copy
    // has a single weights file.
    if (name.empty() || name[0] == '.' || name == "config.json" || name == "model.safetensors.index.json")
        return false;
    // Files such as LICENSE have no extension, hence the tests on the start of the name.
    const std::string ext = file.extension().string();
    return ext == ".json" || ext == ".jinja" || ext == ".txt" || ext == ".model" || ext == ".md" ||
           name.rfind("LICENSE", 0) == 0 || name.rfind("NOTICE", 0) == 0 || name.rfind("USE_POLICY", 0) == 0;
}

ordered_json readConfig(const fs::path& folder)
{
    ordered_json config;
    try {
        // Only JSON errors are reworded here; an error from reading the file passes through
        // unchanged.
        config = ordered_json::parse(modelfile::read(folder / "config.json", modelfile::kMaxSmallFileBytes));
    } catch (const ordered_json::exception& e) {
        throw Error(std::string("config.json is not valid JSON (") + e.what() + ")");
    }
    if (!config.is_object())
        throw Error("config.json is not a JSON object");
    return config;
}

bool isQuantised(const ordered_json& config)
{
    // The presence of either key is enough, even if its value is null.
    return config.contains("quantization") || config.contains("quantization_config");
}

ordered_json quantizedConfig(const fs::path& from)
{
    ordered_json config = readConfig(from);
    if (isQuantised(config))
        throw Error("the model is already quantised");
    // Each inner pair begins with a string, so the JSON library builds an object from this list,
    // not an array. The ordered variant keeps the fields in the order they were published when the
    // config is dumped.
    const ordered_json entry = {{"group_size", QuantMatrix::kGroup}, {"bits", 4}, {"mode", "affine"}};
    config["quantization"] = entry;
    config["quantization_config"] = entry;
    // The runtime's own checks, before anything is written: a model it could not run is
    // refused here rather than after minutes of work.
    ModelConfig::fromJson(config.dump());
    return config;
}

// What becomes of one stored tensor.
struct Plan {
    std::string name;  // the stored tensor
    const TensorView* view = nullptr;
    bool quantize = false;
};

std::vector<Plan> plan(const WeightFiles& files, bool tied)
{
    std::vector<Plan> out;
    for (const auto& [name, view] : files.all()) {
        // Dropped tensors are skipped before the type checks, so their type cannot cause the model
        // to be refused.
        if (endsWith(name, ".rotary_emb.inv_freq") || (tied && name == "lm_head.weight"))
            continue;
        if (view->dtype == DType::U32)
            throw Error("tensor " + name + " is already packed; the model is already quantised");
        if (view->dtype == DType::I64)
            throw Error("tensor " + name + " holds integers, not weights");
        // Two dimensions and the name decide together: a one-dimensional norm weight is kept as
        // stored, and so is a matrix whose name does not end in ".weight".
        out.push_back({name, view, view->shape.size() == 2 && endsWith(name, ".weight")});
    }
    return out;
}

// The first matrix to be quantised sets the type for all of them, even if the model mixes types.
// F32 matrices get BF16 scales, as does a model with nothing to quantise.
ScaleType scaleTypeOf(const std::vector<Plan>& tensors)
{
    for (const Plan& p : tensors)
        if (p.quantize)
            return p.view->dtype == DType::F16 ? ScaleType::F16 : ScaleType::BF16;
    return ScaleType::BF16;
}

void copyFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw Error("cannot copy " + from.filename().string() + ": " + ec.message());
}

void writeText(const fs::path& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes before the test of written, so an opened file is closed even after a short
    // write, and an error that shows up only when the buffer is flushed is still reported.
    if (!f || std::fclose(f) != 0 || !written)
        throw Error("cannot write " + path.string());
}

}  // namespace

bool needsConversion(const fs::path& modelDir)
{
    return !isQuantised(readConfig(modelDir));
}

ConversionSummary convertModel(const fs::path& from, const fs::path& out, int threads,
                               const ConversionProgress& progress)
{
    std::error_code ec;
    // Checked up front because a rename can silently replace an empty folder.
    if (fs::exists(out, ec))
        throw Error(out.string() + " already exists");
    if (!fs::is_directory(from, ec))
        throw Error(from.string() + " is not a folder");
    const ordered_json config = quantizedConfig(from);
    const bool tied = config.value("tie_word_embeddings", false);

    // Mapped, not copied: each tensor is read once, front to back.
    const auto files = WeightFiles::open(from, SafetensorsFile::Residence::Mapped);
    const std::vector<Plan> tensors = plan(*files, tied);
    const ScaleType scaleType = scaleTypeOf(tensors);
    const char* scaleName = scaleType == ScaleType::F16 ? "F16" : "BF16";

    std::vector<TensorSpec> specs;
    std::uintmax_t total = 0;
    ConversionSummary summary;
    for (const Plan& p : tensors) {
        // Counts the bytes of the source tensors, not of the output, to match what the write
        // callback adds to done.
        total += p.view->bytes;
        if (!p.quantize) {
            specs.push_back({p.name, dtypeName(p.view->dtype), p.view->shape});
            ++summary.keptTensors;
            continue;
        }
        const int64_t rows = p.view->shape[0], cols = p.view->shape[1];
        // quantizeAffine4 makes the same check, but here it happens before any folder is created
        // and the message can name the tensor.
        if (cols % QuantMatrix::kGroup != 0)
            throw Error("tensor " + p.name + " has rows of " + std::to_string(cols) +
                        " values, not a multiple of the group size " + std::to_string(QuantMatrix::kGroup));
        const std::string base = p.name.substr(0, p.name.size() - std::string(".weight").size());
        // Eight 4-bit values fill one 32-bit word: a 4096 x 4096 matrix gives weights of 4096 x
        // 512, and scales and biases of 4096 x 64.
        specs.push_back({base + ".weight", "U32", {rows, cols / 8}});
        specs.push_back({base + ".scales", scaleName, {rows, cols / QuantMatrix::kGroup}});
        specs.push_back({base + ".biases", scaleName, {rows, cols / QuantMatrix::kGroup}});
        ++summary.quantizedMatrices;
    }

    // The working folder sits beside the target so that the final rename stays within one file
    // system. For out = models/x and process 42 it is models/.x.partial-42. An error from
    // create_directories is not tested here, as making the working folder then fails and reports
    // it.
    const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
    fs::create_directories(parent, ec);
    PartialFolder partial(parent / ("." + out.filename().string() + ".partial-" + std::to_string(::getpid())));
    // Clears what an earlier process with the same id may have left, since create_directory
    // returns false for a folder that already exists.
    fs::remove_all(partial.path(), ec);
    if (!fs::create_directory(partial.path(), ec))
        throw Error("cannot make " + partial.path().string() + ": " + ec.message());

    // The writer asks for tensors in name order; a matrix's biases, scales and weight come
    // one after another, so one quantised matrix is kept until its last part is written.
    ThreadPool pool(threads);
    // Leads from an output name back to its plan; the three parts of a matrix share one. The
    // pointers stay valid because tensors is not changed after this.
    std::map<std::string, const Plan*> byOutputName;
    for (const Plan& p : tensors) {
        if (!p.quantize) {
            byOutputName[p.name] = &p;
            continue;
        }
        const std::string base = p.name.substr(0, p.name.size() - std::string(".weight").size());
        for (const char* part : {".weight", ".scales", ".biases"})
            byOutputName[base + part] = &p;
    }
    const Plan* held = nullptr;
    std::optional<AffineQuantized> quantized;
    std::uintmax_t done = 0;
    auto write = [](const void* data, std::size_t bytes, std::FILE* f) { std::fwrite(data, 1, bytes, f); };
    writeSafetensors(partial.path() / "model.safetensors", specs, [&](const TensorSpec& spec, std::FILE* f) {
        const Plan* p = byOutputName.at(spec.name);
        if (!p->quantize) {
            write(p->view->data, p->view->bytes, f);
        } else {
            // The plan's address tells whether the held result belongs to this matrix. Without
            // this test each matrix would be quantised three times, once for each part.
            if (held != p) {
                quantized = quantizeAffine4(*p->view, scaleType, pool);
                held = p;
            }
            if (endsWith(spec.name, ".weight"))
                write(quantized->weights.data(), quantized->weights.size() * 4, f);
            else if (endsWith(spec.name, ".scales"))
                write(quantized->scales.data(), quantized->scales.size() * 2, f);
            else
                write(quantized->biases.data(), quantized->biases.size() * 2, f);
            if (!endsWith(spec.name, ".weight"))
                return;  // the weight sorts after the biases and the scales
        }
        // A stored tensor is done once its (last) part is written.
        done += p->view->bytes;
        if (progress)
            progress(done, total);
    });
    summary.bytesWritten = fs::file_size(partial.path() / "model.safetensors");

    writeText(partial.path() / "config.json", config.dump(4) + "\n");
    for (const auto& entry : fs::directory_iterator(from)) {
        // Links to regular files count as regular files here, so their contents are copied;
        // subfolders are passed over.
        if (!entry.is_regular_file() || !copiedAsPublished(entry.path()))
            continue;
        copyFile(entry.path(), partial.path() / entry.path().filename());
        ++summary.copiedFiles;
    }
    // This step makes the copy visible under its final name. If it fails, the throw leaves partial
    // unreleased and its destructor deletes the folder, so release must stay below the check.
    fs::rename(partial.path(), out, ec);
    if (ec)
        throw Error("cannot move the copy to " + out.string() + ": " + ec.message());
    partial.release();
    return summary;
}

}  // namespace llm
