#pragma once

#include "server/AccessPolicy.h"
#include "server/ServerOptions.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConversationStateCache;

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace llm {
class ModelContainer;
}

namespace server {

class CompletionJob;
class GenerationQueue;
class HttpServer;
class KeptStates;
struct ChatRequest;

// The OpenAI-compatible HTTP API over a loaded model: GET /v1/models, POST
// /v1/chat/completions (whole or streamed as server-sent events) and POST /v1/embeddings
// (a 404 until a sentence encoder is loaded), with errors in OpenAI's shape. The messages go
// through the model's own chat template. Generation runs in the model's own jobs, one request
// at a time in arrival order (GenerationQueue), continuing what the model has read of a
// growing conversation (KeptStates); a client that leaves cancels its request at once. Safe by
// default (AccessPolicy, ServerOptions): loopback only, Host and Origin checked, an optional
// key, bounded requests.
class ApiServer {
public:
    // `states`: where read conversations are kept (the app's own cache, to share one budget);
    // null: a cache of the default budget of the server's own.
    ApiServer(std::shared_ptr<llm::ModelContainer> model, ServerOptions options,
              std::shared_ptr<ConversationStateCache> states = nullptr);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds and serves on threads of its own. Throws std::invalid_argument for unsafe options
    // and std::runtime_error when the address cannot be had.
    void start();
    // Ends within a second: refuses new requests, cancels the running and waiting ones,
    // closes every connection. Called by the destructor.
    void stop();
    bool running() const;

    int port() const { return port_; }
    const std::string& modelId() const { return options_.modelId; }
    // "http://HOST:PORT/v1", what a client takes as its base URL.
    std::string baseUrl() const;

    // Receives one line per answered request (method, path, status; never a header).
    void setLog(std::function<void(const std::string&)> log);

private:
    using Request = httplib::Request;
    using Response = httplib::Response;

    int guard(const Request& request, Response& response);
    int expectContinue(const Request& request, Response& response);
    void shapeError(const Request& request, Response& response);
    void listModels(const Request& request, Response& response);
    void chatCompletions(const Request& request, Response& response);
    void embeddings(const Request& request, Response& response);

    nlohmann::json modelObject() const;
    void requireModel(const std::string& model) const;
    std::vector<int32_t> promptTokens(const ChatRequest& request) const;
    void answerWhole(const std::shared_ptr<CompletionJob>& job, const ChatRequest& request, Response& response);
    void answerStream(const std::shared_ptr<CompletionJob>& job, const ChatRequest& request, Response& response);
    // The client has gone: the job leaves the line or stops.
    void abandon(const std::shared_ptr<CompletionJob>& job);

    std::shared_ptr<llm::ModelContainer> model_;
    ServerOptions options_;
    AccessPolicy policy_;
    std::size_t contextTokens_;
    std::int64_t created_;
    std::shared_ptr<KeptStates> states_;
    std::unique_ptr<GenerationQueue> queue_;
    std::unique_ptr<HttpServer> http_;
    std::thread listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex jobsMutex_;
    std::list<std::weak_ptr<CompletionJob>> jobs_;  // to cancel on stop
    // Shared with the jobs, which may finish on the model's thread after the server is gone:
    // the destructor empties it.
    struct Log;
    std::shared_ptr<Log> log_;
};

}  // namespace server
