#include "ScriptedServer.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

ScriptedServer::ScriptedServer(std::vector<Piece> answer, bool holdOpen)
    : answer_(std::move(answer))
    , holdOpen_(holdOpen || answer_.empty())
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0)
        throw std::runtime_error("could not listen on loopback");
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    stopping_ = true;
    thread_.join();
    close(listener_);
    for (const int socket : held_)
        close(socket);
}

void ScriptedServer::serve()
{
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 20) <= 0)
            continue;
        const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0)
            answer(socket);
    }
}

void ScriptedServer::answer(int socket)
{
    std::string request;
    char buffer[4096];
    std::size_t bodyStart = std::string::npos;
    std::size_t length = 0;
    while (!stopping_) {
        pollfd readable{socket, POLLIN, 0};
        if (poll(&readable, 1, 20) <= 0)
            continue;
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, std::size_t(got));
        if (bodyStart == std::string::npos && (bodyStart = request.find("\r\n\r\n")) != std::string::npos) {
            bodyStart += 4;
            const auto header = request.find("Content-Length: ");
            length = header == std::string::npos ? 0 : std::stoul(request.substr(header + 16));
        }
        if (bodyStart != std::string::npos && request.size() >= bodyStart + length)
            break;
    }
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    for (const Piece& piece : answer_) {
        const auto until = std::chrono::steady_clock::now() + piece.delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (send(socket, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0)
            break;
    }
    if (holdOpen_) {
        const std::lock_guard lock(mutex_);
        held_.push_back(socket);
    } else {
        close(socket);
    }
}

std::vector<std::string> ScriptedServer::requests() const
{
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::string ScriptedServer::lastBody() const
{
    const std::lock_guard lock(mutex_);
    if (requests_.empty())
        return {};
    const auto start = requests_.back().find("\r\n\r\n");
    return start == std::string::npos ? std::string() : requests_.back().substr(start + 4);
}

std::string ScriptedServer::response(int status, const std::string& body, const std::string& headers)
{
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

std::string ScriptedServer::streamHead()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

std::string ScriptedServer::event(const std::string& data)
{
    return "data: " + data + "\n\n";
}

std::string ScriptedServer::contentEvent(const std::string& text)
{
    const nlohmann::json chunk = {{"object", "chat.completion.chunk"},
                                  {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
    return event(chunk.dump());
}
