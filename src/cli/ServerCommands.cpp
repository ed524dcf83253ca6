// ondrel-cli serve: the loaded model over the OpenAI-compatible HTTP API until interrupted.
#include "StoreSession.h"

#include "llm/generation/ModelContainer.h"
#include "server/ApiServer.h"
#include "session/LoadState.h"
#include "session/ModelLoader.h"
#include "session/ModelManager.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <memory>
#include <string>

namespace {

// CLI11 writes into these fields while it parses; empty strings and 0 mean the option was not
// given.
struct ServeOptions {
    server::ServerOptions server;
    std::string model;
    std::string repo;
    int threads = 0;
    bool quiet = false;
};

// Progress and errors go to standard error, which leaves standard output to the single "Serving
// ..." line.
void say(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The app's model as `send` loads it: the downloaded (and, where needed, converted) copy of
// --repo, ONDREL_MODEL_REPO or the default repository, downloaded only with the user's consent.
std::shared_ptr<llm::ModelContainer> appModel(ServeOptions& options)
{
    // QCoreApplication keeps references to argc and argv, so both are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "ondrel-cli";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    useAppNames();
    ModelManager manager;
    if (!options.repo.empty())
        manager.setRepositoryID(QString::fromStdString(options.repo));
    say("Loading " + manager.repositoryID().toStdString() + " ...");
    // Runs an event loop until the load has ended, which is why the application object has to
    // exist by now.
    QCoro::waitFor(manager.start());
    const LoadState state = manager.loadState();
    // Tested ahead of the general case below, so that missing consent yields an instruction
    // instead of a plain load error.
    if (state.kind() == LoadState::Kind::AwaitingConsent)
        throw std::runtime_error("the model has not been downloaded with the user's consent yet: give consent in "
                                 "the app, or pass --model DIR");
    if (state.kind() != LoadState::Kind::Ready)
        throw std::runtime_error("could not load the model: " + state.errorText().toStdString());
    // The caller's options are changed here on purpose: runServe hands them to ApiServer
    // afterwards. An id given with --model-id stays as it is.
    if (options.server.modelId.empty())
        options.server.modelId = manager.repositoryID().toStdString();
    return manager.loader().container();
}

// Takes the options by value, so the environment's values filled in below stay in this copy.
// Returns the exit code: 0 after a stop, 1 after an exception.
int runServe(ServeOptions options)
{
    // Ctrl+C and SIGTERM are taken by sigwait below, never by a thread that happens to run:
    // blocked here, before any thread starts, every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A signal that arrives during the load stays pending and is taken by the first sigtimedwait,
    // so the load finishes first.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (options.server.apiKey.empty())
        if (const char* key = std::getenv("ONDREL_API_KEY"))
            options.server.apiKey = key;
    // A folder from the environment counts like --model from here on: appModel, and with it
    // --repo, is then not used.
    if (options.model.empty())
        if (const char* folder = std::getenv("ONDREL_MODEL_DIR"))
            options.model = folder;
    try {
        // Comes after the key is read from the environment, so that it sees the final key, and
        // before the load, so that a throw costs no loading time.
        options.server.validate();
        std::shared_ptr<llm::ModelContainer> model;
        if (!options.model.empty()) {
            say("Loading " + options.model + " ...");
            model = llm::loadModelContainer(options.model, options.threads);
        } else {
            model = appModel(options);
        }
        server::ApiServer api(model, options.server);
        if (!options.quiet)
            api.setLog([](const std::string& line) { say(line); });
        api.start();
        std::printf("Serving %s at %s%s\n", api.modelId().c_str(), api.baseUrl().c_str(),
                    options.server.apiKey.empty() ? "" : " (API key required)");
        // Standard output is buffered when it is a pipe or a file; without the flush a waiting
        // script would not see the line while the server runs.
        std::fflush(stdout);
        const timespec slice{0, 200'000'000};
        // Each wait lasts at most 200,000,000 ns (0.2 s). A timeout returns -1, which matches
        // neither signal, so running() is asked again and a server that ended by itself is noticed
        // too.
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
    // Parsing happens after this function has returned, and CLI11 keeps references to the fields.
    // The callback's copy of the pointer keeps them alive until then.
    auto options = std::make_shared<ServeOptions>();
    server::ServerOptions& s = options->server;
    serve->add_option("--model", options->model, "model folder (default: $ONDREL_MODEL_DIR, else the app's model)");
    serve->add_option("--repo", options->repo,
                      "without --model: the hub repository whose downloaded copy is served (default: "
                      "$ONDREL_MODEL_REPO or " + ModelManager::defaultRepositoryID.toStdString() + ")");
    serve->add_option("--model-id", s.modelId,
                      "the model's id in the API (default: the repository's id, or the folder's name)");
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
    // Any result but 0 leaves as an exception carrying the exit code; 0 returns normally to CLI11.
    serve->final_callback([options] {
        if (int rc = runServe(*options))
            throw CLI::RuntimeError(rc);
    });
}
