// Serves a generated repository "owner/model" the way the model hub does, on loopback, until it is
// stopped: for trying `ondrel-cli download` and for its test. Prints the endpoint on stdout. The
// repository "owner/refused" is refused as the hub refuses one.
// Usage: loopback_hub_server [large-file-bytes] [break-transfers-at-byte] [transfers-to-break, default 1]

#include "LoopbackHub.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const std::size_t largeBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000'000;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    hubtest::LoopbackHub hub;
    hub.addFile("config.json", R"({"model_type": "llama"})", false);
    hub.addFile("model.safetensors", hubtest::patternBytes(largeBytes, 1), true);
    hub.addFile("nested/tokenizer.json", R"({"version": "1.0"})", false);
    hub.addFile("README.md", "# a model\n", false);
    hub.refusal = hubtest::LoopbackHub::Refusal{};
    hub.refusal->repository = "owner/refused";
    if (argc > 3)
        hub.cutTransfers = std::atoi(argv[3]);
    if (argc > 2)
        hub.cutAfterBytes = std::strtoll(argv[2], nullptr, 10);
    std::printf("%s\n", hub.endpoint().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
