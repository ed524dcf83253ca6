/*
 * Turns HTTP requests into generation jobs, and their results or failures into JSON answers or
 * event streams. A request that could be parsed meets guard before routing, and shapeError gives a
 * JSON body to refusals that have none yet. A chat request is decoded, rendered, tokenized,
 * wrapped in a job, listed in jobs_ and admitted to queue_; the connection's own thread then polls
 * the job for text. Connection threads share stopping_, jobs_ and log_ with whoever calls stop or
 * setLog. Shutdown runs in a fixed order: queue, jobs, connections, listener.
 */
#include "server/ApiServer.h"

#include "server/ApiError.h"
#include "server/ChatRequest.h"
#include "server/CompletionEncoder.h"
#include "server/CompletionJob.h"
#include "server/EmbeddingRequest.h"
#include "server/GenerationQueue.h"
#include "server/HttpServer.h"
#include "server/KeptStates.h"

#include "llm/Error.h"
#include "llm/generation/ModelContainer.h"
#include "session/ConversationStateCache.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace server {

namespace {

using Handled = httplib::Server::HandlerResponse;
using namespace std::chrono_literals;

// How often a connection waiting for the model looks whether its client is still there.
constexpr auto kPollInterval = 50ms;

// Writes the error's status and JSON body into the response. Headers set earlier stay, so an
// allowed web page still gets its CORS headers with a refusal that comes later in guard.
void answer(httplib::Response& response, const ApiError& error)
{
    response.status = error.status();
    response.set_content(error.body(), "application/json");
    // Both statuses mean the same request may succeed later, so the client is told to wait one
    // second before it tries again.
    if (error.status() == 503 || error.status() == 429)
        response.set_header("Retry-After", "1");
    // HTTP requires a 401 to name the scheme the client should authenticate with.
    if (error.status() == 401)
        response.set_header("WWW-Authenticate", "Bearer");
}

bool hasBody(const httplib::Request& request)
{
    // A chunked body announces no length, so Transfer-Encoding alone counts as having one. A
    // missing Content-Length reads as 0, which is no body.
    return request.has_header("Transfer-Encoding") || request.get_header_value<std::uint64_t>("Content-Length") > 0;
}

// A path as it may appear in a log line: printable ASCII only, at most 200 bytes.
std::string printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 200))
        out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    return out;
}

}  // namespace

// The log's target together with the lock that guards it. Connection threads and finishing jobs
// hold it by shared_ptr, so it outlives the server when a job does.
struct ApiServer::Log {
    std::mutex mutex;
    std::function<void(const std::string&)> write;

    void operator()(const std::string& line)
    {
        // The lock is held while write runs, so lines never interleave and setLog waits for a line
        // in progress. The function given to setLog must therefore not log through this object or
        // call setLog itself: the mutex is not recursive.
        std::lock_guard lock(mutex);
        if (write)
            write(line);
    }
};

namespace {

// One line about a finished completion, for the log.
std::string describe(const CompletionJob::Outcome& outcome)
{
    std::string line = "completion: " + std::to_string(outcome.usage.promptTokens) + " prompt tokens (" +
                       std::to_string(outcome.usage.cachedTokens) + " already read), " +
                       std::to_string(outcome.usage.completionTokens) + " reply tokens, ";
    // A failure outranks a cancellation, and a cancellation outranks the finish reason. A
    // cancelled job reads, for example, "completion: 120 prompt tokens (100 already read), 7 reply
    // tokens, cancelled".
    if (outcome.error)
        return line + "failed: " + outcome.error->message();
    return line + (outcome.cancelled ? "cancelled" : outcome.finishReason);
}

}  // namespace

// The initializers lean on the member order in the class: policy_ reads options_, while
// contextTokens_ and queue_ read model_ and options_ after the arguments were moved away.
// contextTokens_ is the smaller of the configured and the model's own limit: 8192 configured on a
// model with 4096 positions gives 4096.
ApiServer::ApiServer(std::shared_ptr<llm::ModelContainer> model, ServerOptions options,
                     std::shared_ptr<ConversationStateCache> states)
    : model_(std::move(model))
    , options_(std::move(options))
    , policy_(options_.host, options_.allowedHosts, options_.allowedOrigins, options_.apiKey)
    , contextTokens_(std::min<std::size_t>(options_.contextTokens,
                                           static_cast<std::size_t>(model_->config().maxPositionEmbeddings)))
    , created_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count())
    , states_(std::make_shared<KeptStates>(states ? std::move(states) : std::make_shared<ConversationStateCache>()))
    , queue_(std::make_unique<GenerationQueue>(model_, options_.maxWaiting))
    , log_(std::make_shared<Log>())
{
    // Without a configured id the last component of the model's directory serves as one:
    // "/models/tiny-chat" becomes "tiny-chat". Requests must name it exactly, see requireModel.
    if (options_.modelId.empty())
        options_.modelId = model_->directory().filename().string();
    ConnectionLimits limits;
    limits.maxHeadBytes = options_.maxHeadBytes;
    limits.headTimeout = options_.headTimeout;
    limits.bodyTimeout = options_.bodyTimeout;
    limits.idleTimeout = options_.idleTimeout;
    limits.writeTimeout = options_.writeTimeout;
    http_ = std::make_unique<HttpServer>(limits);
    const int threads = options_.httpThreads;
    // httplib takes ownership of the returned pool and deletes it. A completion occupies one of
    // these threads from its request to the end of its answer, so their number also bounds how
    // many clients can wait at once.
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    http_->set_payload_max_length(options_.maxBodyBytes);
    // what the answers' Keep-Alive header says; HttpServer's loop keeps to it
    http_->set_keep_alive_timeout(std::max<time_t>(1, options_.idleTimeout.count() / 1000));
    http_->set_keep_alive_max_count(HttpServer::kMaxRequestsPerConnection);
    // guard returns an int because the header only forward-declares httplib's types; it is turned
    // back into the library's enum here.
    http_->set_pre_routing_handler(
        [this](const Request& request, Response& response) { return Handled(guard(request, response)); });
    http_->set_expect_100_continue_handler(
        [this](const Request& request, Response& response) { return expectContinue(request, response); });
    // httplib calls this for any answer with a status of 400 or more, including those the handlers
    // wrote themselves, which shapeError recognizes by their body.
    http_->set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& request, Response& response) {
        shapeError(request, response);
        return Handled::Handled;
    }));
    // Catches what the handlers let through, since they catch ApiError only. The client gets a
    // fixed sentence; the exception's own text stays inside.
    http_->set_exception_handler([](const Request&, Response& response, std::exception_ptr) {
        answer(response, ApiError::serverError("The server failed while answering this request."));
    });
    // Captures the shared log rather than the server, as the jobs do.
    http_->set_logger([log = log_](const Request& request, const Response& response) {
        (*log)(request.method + " " + printable(request.path) + " " + std::to_string(response.status));
    });
    http_->Get("/v1/models", [this](const Request& request, Response& response) { listModels(request, response); });
    http_->Post("/v1/chat/completions",
                [this](const Request& request, Response& response) { chatCompletions(request, response); });
    http_->Post("/v1/embeddings", [this](const Request& request, Response& response) { embeddings(request, response); });
}

ApiServer::~ApiServer()
{
    // stop comes first so that lines written during the shutdown still reach the log. Emptying the
    // log afterwards turns a late line from a job on the model's thread into a no-op instead of a
    // call into the owner's function.
    stop();
    setLog({});
}

void ApiServer::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard lock(log_->mutex);
    log_->write = std::move(log);
}

// Call it once per object: assigning to listener_ while it holds a running thread would terminate
// the program, and stopping_ is never set back after stop.
void ApiServer::start()
{
    options_.validate();
    // Binding happens on the caller's thread, so a taken port is reported as an exception here and
    // not lost on the listener's thread. The result is kept in port_, which baseUrl and port()
    // report.
    port_ = http_->bindTo(options_.host, options_.port);
    if (port_ <= 0)
        throw std::runtime_error("cannot listen on " + options_.host + " port " + std::to_string(options_.port) +
                                 " (is another program using it?)");
    // The wait that follows is bounded: 500 rounds of 10 ms, about five seconds. After that start
    // returns even if the listener has not reported itself running.
    listener_ = std::thread([this] { http_->listen_after_bind(); });
    // stop() must find it running, or the listener would start after it and never end
    for (int i = 0; i < 500 && !http_->is_running(); ++i)
        std::this_thread::sleep_for(10ms);
}

void ApiServer::stop()
{
    // The exchange lets exactly one caller do the work; later calls, such as the destructor's
    // after an explicit stop, return at once. Setting the flag before the list below is walked
    // matters to chatCompletions, which adds its job first and reads the flag second.
    if (stopping_.exchange(true))
        return;
    // Closed before the jobs are cancelled, so that no newly admitted request can take the place
    // of a cancelled one.
    queue_->close();
    {
        // The list holds weak pointers, so jobs that are already destroyed are skipped. Cancelling
        // them ends the polling loops of the connection threads, which must finish before the
        // listener can be joined.
        std::lock_guard lock(jobsMutex_);
        for (const auto& weak : jobs_)
            if (auto job = weak.lock())
                job->cancel();
    }
    http_->stopConnections();
    http_->stop();
    if (listener_.joinable())
        listener_.join();
}

bool ApiServer::running() const
{
    return !stopping_.load() && http_->is_running();
}

std::string ApiServer::baseUrl() const
{
    const bool v6 = options_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_) + "/v1";
}

// Runs before routing and either answers the request or lets it go on. The order of the checks
// counts: host and origin come first, the preflight answer before the key, and the key before
// anything that tells about the model or reads a body.
int ApiServer::guard(const Request& request, Response& response)
{
    HttpConnection* connection = HttpConnection::current();
    const auto refuse = [&](const ApiError& error) {
        answer(response, error);
        // The body of a refused request has not been read. On a kept connection its bytes would be
        // taken for the start of the next request, so the connection ends after the answer.
        if (hasBody(request) && connection) {
            connection->closeAfterAnswer();
            response.set_header("Connection", "close");
        }
        return int(Handled::Handled);
    };
    if (!policy_.hostAllowed(request.get_header_value("Host")))
        return refuse(ApiError(403,
                               "This server answers only requests addressed to it by its own name (the Host header "
                               "must be localhost or the address it listens on).",
                               "invalid_request_error", std::nullopt, "host_not_allowed"));
    // Browsers send Origin, while command-line clients and libraries usually do not; a request
    // without one skips the CORS part altogether.
    const std::string origin = request.get_header_value("Origin");
    if (!origin.empty()) {
        if (!policy_.originAllowed(origin))
            return refuse(ApiError(403,
                                   "Requests from web pages of this origin are not allowed (ondrel-cli serve "
                                   "--allow-origin allows an origin).",
                                   "invalid_request_error", std::nullopt, "origin_not_allowed"));
        // Set before the remaining checks so that the page can also read a refusal such as a 401.
        // The origin is echoed, not "*", so caches must keep answers for different origins apart,
        // which Vary tells them.
        response.set_header("Access-Control-Allow-Origin", origin);
        response.set_header("Vary", "Origin");
    }
    // Browsers send the preflight without the Authorization header, so it has to be answered
    // before the key is checked; otherwise no page could use a server that has a key.
    if (request.method == "OPTIONS") {
        response.status = 204;
        response.set_header("Allow", "GET, POST, OPTIONS");
        if (!origin.empty()) {
            response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            const std::string asked = request.get_header_value("Access-Control-Request-Headers");
            // Allows just the headers the browser asked about, or the two an API client normally
            // needs when it named none. The result may be cached for 600 seconds.
            response.set_header("Access-Control-Allow-Headers", asked.empty() ? "Authorization, Content-Type" : asked);
            response.set_header("Access-Control-Max-Age", "600");
        }
        return int(Handled::Handled);
    }
    // The message tells a missing key from a wrong one; status and error code are the same for
    // both.
    if (!policy_.authorized(request.get_header_value("Authorization")))
        return refuse(ApiError(401,
                               request.has_header("Authorization")
                                   ? "Incorrect API key provided."
                                   : "You didn't provide an API key: send it as 'Authorization: Bearer KEY'.",
                               "invalid_request_error", std::nullopt, "invalid_api_key"));
    // "identity" means no encoding, so it passes like an absent header.
    const std::string encoding = request.get_header_value("Content-Encoding");
    if (!encoding.empty() && encoding != "identity")
        return refuse(ApiError(415, "Compressed request bodies are not accepted.", "invalid_request_error",
                               std::nullopt, "unsupported_content_encoding"));
    // Catches only a declared length. A chunked body has none, reads as 0 here and passes on; for
    // it the same limit is handed to the connection below and was given to the library in the
    // constructor.
    if (request.get_header_value<std::uint64_t>("Content-Length") > options_.maxBodyBytes)
        return refuse(ApiError(413,
                               "The request body is larger than this server accepts (" +
                                   std::to_string(options_.maxBodyBytes) + " bytes).",
                               "invalid_request_error", std::nullopt, "request_too_large"));
    if (connection)
        connection->beginBody(options_.maxBodyBytes);
    // Single models are answered here rather than by a route, after the key check. Everything
    // behind the prefix is taken as the id, slashes included, so "/v1/models/a/b" asks for "a/b".
    if (request.method == "GET" && request.path.starts_with("/v1/models/")) {
        const std::string id = request.path.substr(std::string_view("/v1/models/").size());
        if (id == options_.modelId) {
            response.status = 200;
            response.set_content(jsonText(modelObject()), "application/json");
        } else {
            answer(response, ApiError(404, "The model '" + id + "' does not exist on this server.",
                                      "invalid_request_error", "model", "model_not_found"));
        }
        return int(Handled::Handled);
    }
    return int(Handled::Unhandled);
}

// Answers a client that sent "Expect: 100-continue" and holds its body back until told to go on.
// Returning 100 invites the body; a missing length counts as 0 and is let through.
int ApiServer::expectContinue(const Request& request, Response& response)
{
    if (request.get_header_value<std::uint64_t>("Content-Length") <= options_.maxBodyBytes)
        return 100;
    // refused before the body is sent: the connection ends after the answer
    if (HttpConnection* connection = HttpConnection::current())
        connection->closeAfterAnswer();
    answer(response, ApiError(413,
                              "The request body is larger than this server accepts (" +
                                  std::to_string(options_.maxBodyBytes) + " bytes).",
                              "invalid_request_error", std::nullopt, "request_too_large"));
    return 413;
}

// Gives answers without a body the same JSON error shape as the handlers' own. The connection's
// recorded fault is looked at before the status, because it says more exactly what went wrong than
// the status the library chose.
void ApiServer::shapeError(const Request& request, Response& response)
{
    if (!response.body.empty())
        return;  // an answer of ours already
    HttpConnection* connection = HttpConnection::current();
    const auto fault = connection ? connection->fault() : HttpConnection::Fault::none;
    // The library's own refusals (a head it could not read, a body too large) leave the
    // connection where no next request can be found reliably: it ends after the answer.
    if (connection && response.status != 404) {
        connection->closeAfterAnswer();
        response.set_header("Connection", "close");
    }
    switch (fault) {
    case HttpConnection::Fault::headTooSlow:
    case HttpConnection::Fault::bodyTooSlow:
        answer(response, ApiError(408, "The request did not arrive in time.", "invalid_request_error", std::nullopt,
                                  "request_timeout"));
        return;
    case HttpConnection::Fault::headTooLarge:
        answer(response, ApiError(431, "The request's headers are too large.", "invalid_request_error", std::nullopt,
                                  "headers_too_large"));
        return;
    case HttpConnection::Fault::bodyTooLarge:
        answer(response, ApiError(413,
                                  "The request body is larger than this server accepts (" +
                                      std::to_string(options_.maxBodyBytes) + " bytes).",
                                  "invalid_request_error", std::nullopt, "request_too_large"));
        return;
    case HttpConnection::Fault::none:
        break;
    }
    // A wrong method on a known path is reported like an unknown path, as 404, and the message
    // names both method and path.
    if (response.status == 404 || response.status == 405) {
        answer(response, ApiError(404, "Invalid URL (" + request.method + " " + request.path + ").",
                                  "invalid_request_error"));
        return;
    }
    if (response.status == 413) {
        answer(response, ApiError(413,
                                  "The request body is larger than this server accepts (" +
                                      std::to_string(options_.maxBodyBytes) + " bytes).",
                                  "invalid_request_error", std::nullopt, "request_too_large"));
        return;
    }
    // The status is copied first because answer overwrites the response. Statuses from 500 up are
    // reported as the server's failure, the rest as an unreadable request.
    const int status = response.status;
    answer(response, ApiError(status, status >= 500 ? "The server failed while answering this request."
                                                     : "The request could not be read as HTTP.",
                              status >= 500 ? "server_error" : "invalid_request_error"));
}

nlohmann::json ApiServer::modelObject() const
{
    // created_ is the time this server object was built, in Unix seconds, so repeated calls report
    // the same value.
    return {{"id", options_.modelId}, {"object", "model"}, {"created", created_}, {"owned_by", "ondrel"}};
}

void ApiServer::listModels(const Request&, Response& response)
{
    // The explicit array keeps "data" a list although it holds a single model.
    response.set_content(jsonText({{"object", "list"}, {"data", nlohmann::json::array({modelObject()})}}),
                         "application/json");
}

void ApiServer::requireModel(const std::string& model) const
{
    if (model != options_.modelId)
        throw ApiError(404,
                       "The model '" + model + "' does not exist on this server; it serves '" + options_.modelId +
                           "' (GET /v1/models).",
                       "invalid_request_error", "model", "model_not_found");
}

// Turns the messages into the token sequence the model reads. Its result is always shorter than
// contextTokens_, which chatCompletions relies on when it subtracts.
std::vector<int32_t> ApiServer::promptTokens(const ChatRequest& request) const
{
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    std::string text;
    for (const llm::ChatTurn& turn : request.messages) {
        messages.push_back({{"role", turn.role}, {"content", turn.content}});
        // This plain join, with a blank line between the contents and no roles, is the prompt for
        // a model without a chat template. With a template it is replaced below.
        text += (text.empty() ? "" : "\n\n") + turn.content;
    }
    const llm::ChatTemplate& chatTemplate = model_->chatTemplate();
    if (chatTemplate.hasTemplate()) {
        try {
            text = chatTemplate.render(messages, true);
        } catch (const llm::Error& error) {
            // What a template rejects, for example an order of roles it does not accept, is the
            // request's fault, so it becomes an invalid request instead of the general server
            // failure.
            throw ApiError::invalidRequest(std::string("The model's chat template cannot render these messages: ") +
                                               error.what(),
                                           "messages");
        }
    }
    const llm::Tokenizer& tokenizer = model_->tokenizer();
    const auto tooLong = [&](const std::string& amount) {
        return ApiError::invalidRequest("This model's context is " + std::to_string(contextTokens_) +
                                            " tokens, but the messages " + amount +
                                            ", leaving no room for a reply. Shorten the messages.",
                                        "messages", "context_length_exceeded");
    };
    // a text too long whatever its tokens is refused before it is tokenized
    if (text.size() / tokenizer.longestTokenBytes() >= contextTokens_)
        throw tooLong("have " + std::to_string(text.size()) + " bytes, more than that many tokens can hold");
    // The exact check follows the cheap one. With a context of 4096 and a longest token of 16
    // bytes, 65536 bytes need at least 4096 tokens and are refused above; 65535 bytes divide to
    // 4095 and get counted here. Exactly 4096 tokens are refused too, since not one would be left
    // for the reply.
    std::vector<int32_t> tokens = tokenizer.encode(text);
    if (tokens.size() >= contextTokens_)
        throw tooLong("take " + std::to_string(tokens.size()) + " tokens");
    return tokens;
}

void ApiServer::chatCompletions(const Request& request, Response& response)
{
    try {
        const ChatRequest chat = ChatRequest::decode(request.body, options_.limits);
        requireModel(chat.model);
        CompletionJob::Input input;
        input.tokens = promptTokens(chat);
        // At least 1, because promptTokens refuses a prompt that fills the context. With a context
        // of 4096 and 4000 prompt tokens, room is 96, and a request for 500 tokens gets 96. The
        // cast of maxTokens is sound because decoding refuses values below 1.
        const std::size_t room = contextTokens_ - input.tokens.size();
        input.maxTokens = chat.maxTokens ? std::min<std::size_t>(room, static_cast<std::size_t>(*chat.maxTokens)) : room;
        input.sampling.temperature = chat.temperature;
        input.sampling.topP = chat.topP;
        input.sampling.seed = chat.seed;
        input.stop = chat.stop;
        auto job = std::make_shared<CompletionJob>(std::move(input), states_, [log = log_](const CompletionJob::Outcome& outcome) {
            (*log)(describe(outcome));
        });
        {
            // Listed before stopping_ is read: stop sets the flag and then walks the list, so
            // either stop finds this job or the check below sees the flag. The other order could
            // leave a job that nobody cancels. Expired entries are dropped here, which keeps the
            // list from growing with every request.
            std::lock_guard lock(jobsMutex_);
            jobs_.remove_if([](const std::weak_ptr<CompletionJob>& weak) { return weak.expired(); });
            jobs_.push_back(job);
        }
        if (stopping_.load() || !queue_->admit(job))
            throw ApiError(503,
                           stopping_.load() ? "The server is shutting down."
                                            : "The server is busy: " + std::to_string(options_.maxWaiting) +
                                                  " requests are already waiting for the model. Try again shortly.",
                           "server_error", std::nullopt, stopping_.load() ? "server_shutdown" : "server_overloaded");
        // Both ways take the job by shared_ptr. answerWhole blocks until the reply is complete,
        // while answerStream only installs a provider and returns.
        if (chat.stream)
            answerStream(job, chat, response);
        else
            answerWhole(job, chat, response);
    } catch (const ApiError& error) {
        answer(response, error);
    }
}

void ApiServer::abandon(const std::shared_ptr<CompletionJob>& job)
{
    // Both calls are made without asking whether the job is waiting or running, since it may pass
    // from one to the other at any moment.
    queue_->withdraw(job.get());
    job->cancel();
}

void ApiServer::answerWhole(const std::shared_ptr<CompletionJob>& job, const ChatRequest& request,
                            Response& response)
{
    HttpConnection* connection = HttpConnection::current();
    std::string text;
    bool finished = false;
    while (!finished) {
        // Returns after at most about one poll interval, with whatever text has come, possibly
        // none. The loop uses that pause to look for a client that has left.
        text += job->take(kPollInterval, finished);
        // Not checked once the job has finished, as there is nothing left to save. Without a
        // connection object the loop simply runs to the end.
        if (!finished && connection && connection->peerGone()) {
            abandon(job);
            connection->closeAfterAnswer();
            response.status = 499;  // nobody reads it
            return;
        }
    }
    // Read only after take has reported the end. An error is thrown on to chatCompletions, which
    // writes it as the answer.
    const CompletionJob::Outcome& outcome = job->outcome();
    if (outcome.error)
        throw *outcome.error;
    // A client that left has returned from the loop already, so a cancellation seen here is
    // reported as the shutdown.
    if (outcome.cancelled)
        throw ApiError(503, "The server is shutting down.", "server_error", std::nullopt, "server_shutdown");
    const CompletionEncoder encoder(request.model, false);
    response.set_content(jsonText(encoder.completion(text, outcome.finishReason, outcome.usage)), "application/json");
}

void ApiServer::answerStream(const std::shared_ptr<CompletionJob>& job, const ChatRequest& request,
                             Response& response)
{
    HttpConnection* connection = HttpConnection::current();
    auto encoder = std::make_shared<CompletionEncoder>(request.model, request.includeUsage);
    response.set_header("Cache-Control", "no-cache");
    // Asks a reverse proxy in between not to collect the events but to pass each one on as it
    // comes.
    response.set_header("X-Accel-Buffering", "no");
    // httplib calls the provider after this method and chatCompletions have returned. The lambda
    // therefore owns the job and the encoder and copies includeUsage; a reference to the decoded
    // request would dangle by then.
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, job, encoder, connection, includeUsage = request.includeUsage](std::size_t, httplib::DataSink& sink) {
            const auto send = [&](const std::string& event) { return sink.write(event.data(), event.size()); };
            // The role chunk opens the stream before any text exists. A false return here or below
            // ends the connection and makes the release function at the end abandon the job.
            if (!send(CompletionEncoder::event(encoder->roleChunk())))
                return false;
            bool finished = false;
            while (!finished) {
                const std::string piece = job->take(kPollInterval, finished);
                if (!piece.empty() && !send(CompletionEncoder::event(encoder->contentChunk(piece))))
                    return false;
                // A write fails only when there is something to write, so during a long silence,
                // such as while waiting in line, the client's departure has to be looked for here.
                if (!finished && ((connection && connection->peerGone()) || http_->stoppingConnections()))
                    return false;
            }
            const CompletionJob::Outcome& outcome = job->outcome();
            // The 200 status went out long ago, so a failure can only be told as an event within
            // the stream. No finish chunk or closing marker follows it.
            if (outcome.error) {
                send(CompletionEncoder::event(outcome.error->toJson()));
            } else if (outcome.cancelled) {
                // Cuts the body off without its proper end, so the client can tell a broken reply
                // from a complete one.
                return false;
            } else {
                send(CompletionEncoder::event(encoder->finishChunk(outcome.finishReason)));
                if (includeUsage)
                    send(CompletionEncoder::event(encoder->usageChunk(outcome.usage)));
                send(CompletionEncoder::doneEvent());
            }
            sink.done();
            return true;
        },
        [this, job](bool success) {
            if (!success)
                abandon(job);
        });
}

void ApiServer::embeddings(const Request& request, Response& response)
{
    try {
        // Decoding comes first so that a malformed request hears of its own mistake; a well-formed
        // one always ends in the 404 that follows. Both leave through the same catch.
        const EmbeddingRequest embedding = EmbeddingRequest::decode(request.body, options_.limits);
        throw ApiError(404,
                       "The model '" + embedding.model + "' is not an embedding model, and this server has no "
                       "embedding model loaded: it serves the chat model '" + options_.modelId + "' only.",
                       "invalid_request_error", "model", "model_not_found");
    } catch (const ApiError& error) {
        answer(response, error);
    }
}

}  // namespace server
