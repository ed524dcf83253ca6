/*
 * Starts `ondrel-cli serve` as a child process and gives tests its address, its log and two ways
 * to end it. The constructor sends the child's output to two temporary files, then polls the first
 * until the line with the URL appears, which fills baseUrl_ and port_. pid_ is the shared state:
 * above zero it names a child still to be waited for, and -1 means there is none, so kill() and
 * the destructor never wait for the same child twice.
 */
#include "ServeProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

std::string cliPath()
{
    return ONDREL_CLI_PATH;
}

std::string slowModelDirectory()
{
    return ONDREL_REMOTE_TEST_MODEL;
}

namespace {

// A file that cannot be opened reads as an empty string, so the callers need no error path.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ServeProcess::ServeProcess(const std::string& modelDirectory, const std::string& modelId, const std::string& apiKey,
                           int port)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array; afterwards it
    // holds the path.
    char pattern[] = "/tmp/ondrel-serve-XXXXXX";
    const int outFd = mkstemp(pattern);
    const std::string outPath = pattern;
    char logPattern[] = "/tmp/ondrel-serve-log-XXXXXX";
    const int logFd = mkstemp(logPattern);
    logPath_ = logPattern;

    std::vector<std::string> arguments = {cliPath(),     "serve",    "--model", modelDirectory, "--model-id",
                                          modelId,       "--port",   std::to_string(port),      "-t", "1"};
    // These pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // A key inherited from the test's own environment is dropped, so an empty `apiKey` really
    // starts a server without one.
    for (char** entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind("ONDREL_API_KEY=", 0) != 0)
            environment.emplace_back(*entry);
    if (!apiKey.empty())
        environment.push_back("ONDREL_API_KEY=" + apiKey);
    // Pointers are taken after the last push_back, as a growing vector could move its strings.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own duplicates, and the files are read back by path.
    close(outFd);
    close(logFd);
    if (spawned != 0)
        throw std::runtime_error("could not start ondrel-cli serve");

    // "Serving ID at http://127.0.0.1:PORT/v1..."
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = readFile(outPath);
        const auto at = out.find(" at http://");
        // The URL counts as complete once a space or newline follows it, so a half-written line is
        // read again next round. The 4 skips " at ", leaving `at + 4` on the "h" of "http".
        const auto end = out.find_first_of(" \n", at == std::string::npos ? 0 : at + 4);
        if (at != std::string::npos && end != std::string::npos) {
            baseUrl_ = out.substr(at + 4, end - at - 4);
            // The last colon stands before the port, and stoi stops at the slash: "8123/v1" gives
            // 8123.
            port_ = std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1));
            break;
        }
        int status = 0;
        // WNOHANG returns 0 while the child runs; its pid means it has ended and been reaped.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ondrel-cli serve ended: " + readFile(logPath_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Unlinking takes away the name only; the child can go on writing to its open descriptor.
    std::remove(outPath.c_str());
    if (baseUrl_.empty())
        throw std::runtime_error("ondrel-cli serve did not start: " + readFile(logPath_));
}

ServeProcess::~ServeProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::remove(logPath_.c_str());
}

void ServeProcess::kill()
{
    // A second call does nothing.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waiting reaps the child, so it is gone when this returns; the -1 then tells the destructor
    // there is nothing left to stop.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ServeProcess::log() const
{
    return readFile(logPath_);
}
