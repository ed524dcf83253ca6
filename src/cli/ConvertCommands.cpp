// ondrel-cli convert: a 4-bit copy of an unquantised Llama model folder, which the runtime
// then loads like a model downloaded in that format.
#include "NumberChecks.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include "llm/convert/ModelConverter.h"

namespace {

struct ConvertOptions {
    std::string from;
    std::string out;
    int threads = 0;
};

int runConvert(const ConvertOptions& o)
{
    try {
        // No percentage equals -1, so the first report is drawn even at 0%.
        int shown = -1;
        const llm::ConversionSummary s =
            llm::convertModel(o.from, o.out, o.threads, [&](std::uintmax_t done, std::uintmax_t total) {
                // Multiplying before the integer division keeps the percentage: 999 of 2000 gives
                // 49. A total of 0 counts as finished instead of dividing by zero.
                const int percent = total ? static_cast<int>(100 * done / total) : 100;
                // Reports come by bytes, but the line is redrawn only when the whole percentage
                // changes.
                if (percent != shown)
                    std::fprintf(stderr, "\rConverting: %3d%%", shown = percent);
            });
        std::fprintf(stderr, "\n");
        std::cerr << s.quantizedMatrices << " matrices quantised to 4 bits, " << s.keptTensors << " tensors kept, "
                  << s.copiedFiles << " files copied; weights " << s.bytesWritten / 1000000 << " MB\n";
        // The folder is all that goes to stdout, so a script can capture it; progress and summary
        // go to stderr.
        std::cout << o.out << "\n";
    } catch (const std::exception& e) {
        // The leading newline leaves the progress line, which may still be open.
        std::cerr << "\nondrel-cli convert: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

void addConvertCommands(CLI::App& app)
{
    // Shared with the callback, because the options refer to its fields after this function has
    // returned.
    auto o = std::make_shared<ConvertOptions>();
    auto* convert = app.add_subcommand(
        "convert", "Write a 4-bit copy (MLX affine, groups of 64) of an unquantised Llama model folder");
    convert->add_option("--from", o->from, "the model folder as published (BF16, F16 or F32 weights)")
        ->required()
        ->check(CLI::ExistingDirectory);
    convert->add_option("--out", o->out, "the new folder to write (must not exist)")->required();
    convert->add_option("-t,--threads", o->threads, "threads (0: one per core this process may use)")
        ->check(wholeNumberFrom(0));
    convert->final_callback([=] {
        if (int rc = runConvert(*o))
            throw CLI::RuntimeError(rc);
    });
}
