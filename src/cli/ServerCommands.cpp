// ondrel-cli serve: the loaded model over the OpenAI-compatible HTTP API until interrupted.
#include "StoreSession.h"

#include "llm/generation/ModelContainer.h"
#include "server/ApiServer.h"
#include "session/ModelManager.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct ServeOptions {
    server::ServerOptions server;
    std::string model;
    int threads = 0;
    bool quiet = false;
};

void say(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

int runServe(ServeOptions options)
{
    // Ctrl+C and SIGTERM are taken by sigwait below, never by a thread that happens to run:
    // blocked here, before any thread starts, every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (options.server.apiKey.empty())
        if (const char* key = std::getenv("ONDREL_API_KEY"))
            options.server.apiKey = key;
    std::string modelDir = options.model;
    if (modelDir.empty()) {
        useAppNames();
        modelDir = ModelManager::modelDirectory().toStdString();
        if (options.server.modelId.empty())
            options.server.modelId = ModelManager::modelRepositoryID.toStdString();
        if (!std::filesystem::exists(std::filesystem::path(modelDir) / "config.json")) {
            say("ondrel-cli serve: the app's model is not downloaded yet (" + modelDir +
                "): start Ondrel once, or give a model folder with --model DIR");
            return 1;
        }
    }
    try {
        options.server.validate();
        say("Loading " + modelDir + " ...");
        auto model = llm::loadModelContainer(modelDir, options.threads);
        server::ApiServer api(model, options.server);
        if (!options.quiet)
            api.setLog([](const std::string& line) { say(line); });
        api.start();
        std::printf("Serving %s at %s%s\n", api.modelId().c_str(), api.baseUrl().c_str(),
                    options.server.apiKey.empty() ? "" : " (API key required)");
        std::fflush(stdout);
        const timespec slice{0, 200'000'000};
        while (api.running()) {
            const int signal = sigtimedwait(&stopSignals, nullptr, &slice);
            if (signal == SIGINT || signal == SIGTERM)
                break;
        }
        say("Stopping ...");
        api.stop();
    } catch (const std::exception& error) {
        say(std::string("ondrel-cli serve: ") + error.what());
        return 1;
    }
    return 0;
}

}  // namespace

void addServerCommands(CLI::App& app)
{
    auto* serve = app.add_subcommand("serve", "Serve the model over an OpenAI-compatible HTTP API until interrupted");
    auto options = std::make_shared<ServeOptions>();
    server::ServerOptions& s = options->server;
    serve->add_option("--model", options->model, "model folder (default: the app's model)");
    serve->add_option("--model-id", s.modelId, "the model's id in the API (default: the folder's name)");
    serve->add_option("--host", s.host, "address to listen on; other than loopback it needs --api-key")
        ->capture_default_str();
    serve->add_option("--port", s.port, "port (0: any free one)")->capture_default_str();
    serve->add_option("--api-key", s.apiKey,
                      "require 'Authorization: Bearer KEY' (or set ONDREL_API_KEY, which other users cannot see)");
    serve->add_option("--allow-origin", s.allowedOrigins,
                      "let web pages of this origin (scheme://host[:port]) call the server; repeatable");
    serve->add_option("--allow-host", s.allowedHosts, "also answer requests addressed to this name; repeatable");
    serve->add_option("--context", s.contextTokens, "tokens of prompt and reply at most (within the model's context)")
        ->capture_default_str();
    serve->add_option("--queue", s.maxWaiting, "requests that may wait for the model; more get 503")
        ->capture_default_str();
    serve->add_option("-t,--threads", options->threads, "model threads (0: one per core)");
    serve->add_flag("-q,--quiet", options->quiet, "no line per request");
    serve->final_callback([options] {
        if (int rc = runServe(*options))
            throw CLI::RuntimeError(rc);
    });
}
