/*
 * Downloads a model, or the sentence encoder, into a models folder and prints where it ended up.
 * Settings are layered: the environment is read first and command-line values replace it. The hub
 * client does the transfer and reports to a progress bar that limits how often it draws. Progress
 * and messages go to stderr, so stdout holds only the folder's path.
 */
#include "NumberChecks.h"
#include "StoreSession.h"

#include "hub/HubClient.h"
#include "session/ModelManager.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct DownloadOptions {
    std::string endpoint;
    std::string repo;  // empty: ONDREL_MODEL_REPO or the app's default
    std::string revision = "main";
    std::string dir;
    // Read from the client's own options, so the default shown in the help can't drift from the
    // one the client uses.
    int retries = hub::HubOptions{}.transferRetries;
    bool encoder = false;  // the sentence encoder the app downloads with the model, not a model
};

// The folder the app downloads into and loads from, so that a model brought here is the
// app's model.
fs::path defaultModelsDir()
{
    // Comes first so that the names are in place when the folder is worked out.
    useAppNames();
    return fs::path(ModelManager::modelsRoot().toStdString());
}

// One line on the terminal, redrawn in place: bar, megabytes, speed of this run, time left.
class ProgressBar {
public:
    void update(const hub::Progress& progress)
    {
        const auto now = Clock::now();
        // The first report sets the starting point. Bytes already there at that moment are left
        // out of the speed, which would otherwise look far too high for a resumed download.
        if (!started_) {
            started_ = true;
            start_ = now;
            startBytes_ = progress.completedBytes;
        }
        const bool done = progress.completedBytes >= progress.totalBytes;
        // Redraws at most every 100 ms on a terminal and every 2 s elsewhere, where each report
        // takes a line of its own. The final report is never dropped.
        if (!done && now - drawn_ < (tty_ ? std::chrono::milliseconds(100) : std::chrono::seconds(2)))
            return;
        drawn_ = now;

        const double seconds = std::chrono::duration<double>(now - start_).count();
        // An average since the first report: from 400 MB to 600 MB in 10 s is 20 MB/s, and with
        // 1000 MB in total that leaves 20 s.
        const double rate = seconds > 0 ? (progress.completedBytes - startBytes_) / seconds : 0.0;
        constexpr int width = 30;
        // With the fraction between 0 and 1 the two parts add up to the full width; 0.5 gives 15
        // marks and 15 dots.
        const int filled = static_cast<int>(progress.fraction() * width);
        std::string bar(filled, '#');
        bar.append(width - filled, '.');
        std::string left = "--:--";
        // With no speed yet there is nothing to divide by, and the dashes stay.
        if (rate > 0) {
            const long remaining = static_cast<long>((progress.totalBytes - progress.completedBytes) / rate);
            char text[32];
            // Minutes aren't turned into hours: 125 s reads 2:05 and 3725 s reads 62:05.
            std::snprintf(text, sizeof text, "%ld:%02ld", remaining / 60, remaining % 60);
            left = text;
        }
        // On a terminal the carriage return redraws the line, and the newline comes only at the
        // end. The trailing spaces cover what a slightly longer line left behind.
        std::fprintf(stderr, "%s[%s] %8.1f / %.1f MB  %7.1f MB/s  %s left   %s", tty_ ? "\r" : "", bar.c_str(),
                     progress.completedBytes / 1e6, progress.totalBytes / 1e6, rate / 1e6, left.c_str(),
                     tty_ && !done ? "" : "\n");
        std::fflush(stderr);
    }

private:
    // Tests stderr, where the bar is drawn, so redirecting stdout doesn't change how it looks.
    bool tty_ = ::isatty(STDERR_FILENO) != 0;
    bool started_ = false;
    Clock::time_point start_;
    Clock::time_point drawn_;
    int64_t startBytes_ = 0;
};

int runDownload(const DownloadOptions& options)
{
    auto hubOptions = hub::HubOptions::fromEnvironment();
    // Only a given address replaces the one from the environment.
    if (!options.endpoint.empty())
        hubOptions.endpoint = options.endpoint;
    hubOptions.transferRetries = options.retries;
    const fs::path dir = options.dir.empty() ? defaultModelsDir() : fs::path(options.dir);
    const std::string repo = options.encoder ? ModelManager::encoderRepositoryID.toStdString()
        : options.repo.empty()               ? ModelManager::repositoryFromEnvironment().toStdString()
                                             : options.repo;
    std::vector<std::string> patterns = {"*.safetensors", "*.json"};
    // The encoder has its own list of files, which replaces the model's patterns instead of adding
    // to them.
    if (options.encoder) {
        patterns.clear();
        for (const QString& pattern : ModelManager::encoderFilePatterns)
            patterns.push_back(pattern.toStdString());
    }
    std::fprintf(stderr, "Hub: %s\nRepository: %s (%s)\nModels folder: %s\n", hubOptions.endpoint.c_str(), repo.c_str(),
                 options.revision.c_str(), dir.c_str());
    try {
        // Declared before the transfer because the callback holds a reference to it.
        ProgressBar bar;
        hub::HubClient client(hubOptions);
        const auto folder = client.snapshot(repo, options.revision, patterns, dir,
                                            [&bar](const hub::Progress& progress) { bar.update(progress); });
        std::printf("%s\n", folder.c_str());
        return 0;
    } catch (const std::exception& error) {  // HubError, and anything a damaged local copy may raise
        // The leading newline steps off a bar that may be half drawn.
        std::fprintf(stderr, "\n%s\n", error.what());
        return 1;
    }
}

}  // namespace

void addHubCommands(CLI::App& app)
{
    auto options = std::make_shared<DownloadOptions>();
    auto* download =
        app.add_subcommand("download", "Bring the local copy of a model repository up to date; print its folder");
    download->add_option("--endpoint", options->endpoint,
                         "Hub address (default: $ONDREL_HUB_ENDPOINT or the public hub)");
    download->add_option("--repo", options->repo,
                         "Repository id (default: $ONDREL_MODEL_REPO or " +
                             ModelManager::defaultRepositoryID.toStdString() + ")");
    // --repo has to be added before this: excludes looks the option up by name and throws if it
    // isn't there yet.
    download->add_flag("--encoder", options->encoder,
                       "The sentence encoder that chooses document passages (" +
                           ModelManager::encoderRepositoryID.toStdString() + "), as the app downloads it")
        ->excludes("--repo");
    download->add_option("--revision", options->revision, "Revision")->capture_default_str();
    download->add_option("--dir", options->dir, "Models folder (default: the app's, in the user's cache folder)");
    // capture_default_str copies the field's present value into the help, so the default must
    // already be set.
    download->add_option("--retries", options->retries, "Times a transfer that breaks off is asked for again in a row")
        ->capture_default_str()
        ->check(wholeNumberFrom(0));
    download->callback([options] {
        if (const int status = runDownload(*options); status != 0)
            throw CLI::RuntimeError(status);
    });
}
