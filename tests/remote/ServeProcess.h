#pragma once

#include <string>
#include <vector>

// `ondrel-cli serve` over a generated model on 127.0.0.1, as a process of its own, so that a test
// can kill it in the middle of a reply. The constructor waits until it serves.
class ServeProcess {
public:
    // `apiKey`, when not empty, is required (given through ONDREL_API_KEY); `port` 0: any free one.
    ServeProcess(const std::string& modelDirectory, const std::string& modelId, const std::string& apiKey = {},
                 int port = 0);
    // Stops it (SIGTERM) if it still runs.
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // "http://127.0.0.1:PORT/v1"
    const std::string& baseUrl() const { return baseUrl_; }
    int port() const { return port_; }
    // SIGKILL, and waits for it: every connection it had is reset.
    void kill();
    // What it wrote to standard error so far (a line per request).
    std::string log() const;

private:
    int pid_ = -1;
    int port_ = 0;
    std::string baseUrl_;
    std::string logPath_;
};

// The path of ondrel-cli and of the test models (given at build time).
std::string cliPath();
std::string slowModelDirectory();
