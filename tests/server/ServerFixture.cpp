/*
 * Runs an ApiServer over a shared tiny model and talks to it in two ways: post and get go through
 * an httplib client, raw sends exact bytes through a LoopbackSocket. Both end in an Answer whose
 * head has the same layout, so header() works on either. The server starts in the fixture's
 * constructor, which settles the port the requests need, and stops in its destructor. Its log
 * lines arrive through a callback and share a mutex with log().
 */
#include "ServerFixture.h"

#include "llm/generation/ModelContainer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace servertest {

using Clock = std::chrono::steady_clock;

// The static local is initialised by the first call, and the language makes concurrent first calls
// wait for it.
std::shared_ptr<llm::ModelContainer> tinyModel()
{
    static const std::shared_ptr<llm::ModelContainer> model = llm::loadModelContainer(ONDREL_SERVER_TEST_MODEL, 2);
    return model;
}

// Searches a lower-case copy, then cuts the value from the original; lowering keeps the length, so
// positions agree. The key starts with \r\n and ends with a colon, so "Type" does not match inside
// "Content-Type:". The first of repeated headers wins.
std::string Answer::header(const std::string& name) const
{
    std::string lowerHead;
    for (char c : head)
        lowerHead += char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name)
        key += char(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    const auto at = lowerHead.find(key);
    if (at == std::string::npos)
        return {};
    auto start = at + key.size();
    while (start < head.size() && head[start] == ' ')
        ++start;
    // For the last header find gives npos; the count is then still larger than the rest, and
    // substr stops at the end.
    return head.substr(start, head.find("\r\n", start) - start);
}

std::vector<std::string> events(const std::string& body)
{
    std::vector<std::string> data;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = body.find("\n\n", at);
        const std::string event = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Anything else is kept with a marker instead of dropped, so a stray block shows up in the
        // comparison.
        if (event.rfind("data: ", 0) == 0)
            data.push_back(event.substr(6));
        else
            data.push_back("(not a data event) " + event);
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return data;
}

// In "HTTP/1.1 408 ..." the three digits start at position 9, hence the minimum of 12 bytes. Other
// input leaves the status 0, and without a blank line everything counts as head.
Answer parseAnswer(const std::string& bytes)
{
    Answer answer;
    const auto headEnd = bytes.find("\r\n\r\n");
    answer.head = bytes.substr(0, headEnd);
    if (bytes.rfind("HTTP/1.1 ", 0) == 0 && bytes.size() >= 12)
        answer.status = std::stoi(bytes.substr(9, 3));
    if (headEnd != std::string::npos)
        answer.body = bytes.substr(headEnd + 4);
    return answer;
}

ServerFixture::ServerFixture(server::ServerOptions options)
{
    api_ = std::make_unique<server::ApiServer>(tinyModel(), std::move(options));
    // Set before start, so the first lines are caught too. The callback holds this, so the fixture
    // must stay where it is while the server runs.
    api_->setLog([this](const std::string& line) {
        std::lock_guard lock(logMutex_);
        log_.push_back(line);
    });
    api_->start();
}

ServerFixture::~ServerFixture()
{
    // Must come before the members go: log_ and logMutex_ are declared after api_ and so destroyed
    // before it, while the callback uses both.
    api_->stop();
}

server::ServerOptions ServerFixture::testOptions()
{
    server::ServerOptions options;
    // Port 0 lets the system choose a free one; port() gives the real number.
    options.port = 0;
    options.modelId = kModelId;
    options.headTimeout = std::chrono::milliseconds(2000);
    options.idleTimeout = std::chrono::milliseconds(2000);
    options.maxBodyBytes = 256 * 1024;
    options.maxWaiting = 4;
    return options;
}

std::vector<std::string> ServerFixture::log()
{
    std::lock_guard lock(logMutex_);
    // The copy is made while the lock is held.
    return log_;
}

nlohmann::json ServerFixture::chat(const std::string& question, int maxTokens)
{
    return {{"model", kModelId},
            {"messages", {{{"role", "user"}, {"content", question}}}},
            {"max_tokens", maxTokens},
            {"temperature", 0}};
}

namespace {

// Rebuilds a head from the parsed result, each header led by \r\n as header() expects. No answer
// at all throws, so it cannot pass for a status of 0.
Answer fromResult(const httplib::Result& result)
{
    if (!result)
        throw std::runtime_error("no answer: " + httplib::to_string(result.error()));
    Answer answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.head = "HTTP/1.1 " + std::to_string(result->status);
    for (const auto& [name, value] : result->headers)
        answer.head += "\r\n" + name + ": " + value;
    return answer;
}

httplib::Headers headersOf(const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Headers out;
    for (const auto& [name, value] : headers)
        out.emplace(name, value);
    return out;
}

}  // namespace

Answer ServerFixture::post(const std::string& path, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(60, 0);
    return fromResult(client.Post(path.c_str(), headersOf(headers), body, "application/json"));
}

Answer ServerFixture::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers)
{
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(60, 0);
    return fromResult(client.Get(path.c_str(), headersOf(headers)));
}

Answer ServerFixture::raw(const std::string& bytes, std::chrono::milliseconds timeout)
{
    LoopbackSocket socket(port());
    // The result is not looked at: a server may refuse and close before taking all the bytes, and
    // its answer is still read.
    socket.send(bytes);
    // No answer reaches npos bytes, so only the close, an error or the timeout ends the read.
    return parseAnswer(socket.receive(timeout, std::string::npos));
}

LoopbackSocket::LoopbackSocket(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the server");
}

LoopbackSocket::~LoopbackSocket()
{
    close();
}

void LoopbackSocket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the old
    // number may by then belong to another descriptor.
    fd_ = -1;
}

bool LoopbackSocket::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a signal that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string LoopbackSocket::receive(std::chrono::milliseconds timeout, std::size_t atLeast)
{
    std::string got;
    // One deadline for the whole read, so bytes that trickle in cannot extend it.
    const auto deadline = Clock::now() + timeout;
    while (got.size() < atLeast) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without end.
        if (left <= 0)
            break;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[8192];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero means the server closed, a negative value an error; either way the bytes read so
        // far are returned.
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads and discards pending data until the close appears, so a later receive will not see those
// bytes. A connection that stays quiet gives false, and a reset counts as closed.
bool LoopbackSocket::closedByPeer(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // At least 1 ms, since the time left is cut to whole milliseconds and can come out as 0.
        if (::poll(&entry, 1, static_cast<int>(std::max<long>(left, 1))) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

}  // namespace servertest
