/*
 * Sends requests to an OpenAI-style chat server through libcurl and turns the answers into model
 * ids, a Reply or a RemoteError. A Request sets up one curl handle; its perform calls run, which
 * drives the transfer on the calling thread while onHeader and onBody record what arrives in the
 * shared Transfer. For a stream, onBody passes each event to the callback that streamChat
 * installed, which feeds ReplyEvents and the caller's onText. perform reports failures of the
 * transfer but not an error status, so checkStatus has to follow it before the answer is used.
 */
#include "remote/ChatClient.h"

#include "hub/CurlTransfer.h"
#include "hub/HttpClient.h"
#include "remote/EventStream.h"
#include "remote/RemoteError.h"
#include "remote/ReplyEvents.h"
#include "remote/ServerText.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// The two limits act differently in onBody: an error's body is cut at this size and the rest is
// read and dropped, while a successful body that would pass maxWholeBody ends the transfer.
constexpr std::size_t maxErrorBody = 4096;
constexpr std::size_t maxWholeBody = std::size_t{8} << 20;
// Rounds up to whole seconds, so a short limit is not shown as 0: 1500 ms gives "2 seconds" and
// 200 ms gives "1 second".
std::string seconds(std::chrono::milliseconds limit)
{
    const auto count = (limit.count() + 999) / 1000;
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// State of one request, shared with libcurl's callbacks.
struct Transfer {
    // Stays 0 until the first body bytes arrive or perform sees the transfer complete, so 0 alone
    // does not mean that no headers came.
    long status = 0;
    hub::HttpHeaders headers;
    std::string body;  // an error's first bytes, or a whole JSON answer
    bool eventStream = false;
    EventStream events;
    std::function<void(const std::string&)> onEvent;  // may throw
    // An exception must not unwind through libcurl's C code, so onBody keeps it here and perform
    // rethrows it once the transfer is over.
    std::exception_ptr failure;
    bool stopRequested = false;
    // Moved forward by both callbacks; run measures the server's silence from it.
    Clock::time_point lastByte = Clock::now();
    CURL* curl = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
};

extern "C" {
static size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.lastByte = Clock::now();
    hub::HttpClient::addHeaderLine(std::string(data, size * count), transfer.headers);
    return size * count;
}

// Returning anything but the number of bytes received makes libcurl end the transfer with
// CURLE_WRITE_ERROR. The 0 returned here can mean a stop, a failure, an overlong event or a body
// that is too large; perform tells them apart by the fields of Transfer.
static size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer.lastByte = Clock::now();
    // The headers are complete when the first body bytes arrive, so the status and content type
    // are settled once, here.
    if (transfer.status == 0) {
        curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
        const auto type = transfer.headers.find("content-type");
        // Compares only the start of the value, so "text/event-stream; charset=utf-8" counts as a
        // stream too.
        transfer.eventStream = type != transfer.headers.end() && type->second.rfind("text/event-stream", 0) == 0;
    }
    const bool success = transfer.status >= 200 && transfer.status < 300;
    // Errors, whole JSON answers and requests without an event callback, such as the model list,
    // are collected in body instead of being parsed as events.
    if (!success || !transfer.eventStream || !transfer.onEvent) {
        const std::size_t limit = success ? maxWholeBody : maxErrorBody;
        if (success && transfer.body.size() + bytes > limit)
            return 0;
        // Appends only what still fits but reports all bytes as taken, so the transfer goes on:
        // with 4000 of 4096 bytes stored, a block of 500 adds 96. The inner min keeps the
        // subtraction from wrapping below zero.
        transfer.body.append(data, std::min(bytes, limit - std::min(limit, transfer.body.size())));
        return bytes;
    }
    try {
        for (const std::string& event : transfer.events.feed(std::string_view(data, bytes))) {
            transfer.onEvent(event);
            if (transfer.stopRequested)
                return 0;
        }
        return transfer.events.overflowed() ? 0 : bytes;
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
}
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

enum class Outcome { Finished, Cancelled, Silent };

}  // namespace

ChatClient::ChatClient(Endpoint endpoint, ChatOptions options)
    : endpoint_(std::move(endpoint))
    , options_(std::move(options))
{
    // libcurl's global setup runs once for the process, even when several threads construct
    // clients at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ChatClient::statusMessage(const std::string& host, long status, const std::string& retryAfter,
                                      const std::string& body)
{
    const std::string code = "(HTTP " + std::to_string(status) + ")";
    std::string message;
    // 503 is tested before the general 5xx case, which would otherwise take it. What matches no
    // case, such as a 400 or a redirect that was not followed, ends as "refused the request".
    if (status == 401 || status == 403)
        message = "The server at " + host + " refused the API key " + code;
    else if (status == 429)
        message = "The server at " + host + " is busy " + code;
    else if (status == 503)
        message = "The server at " + host + " is unavailable for now " + code;
    else if (status >= 500)
        message = "The server at " + host + " failed " + code;
    else if (status == 404)
        message = "The server at " + host + " has no such model or API " + code;
    else
        message = "The server at " + host + " refused the request " + code;
    const std::string reason = serverReason(body);
    if (!reason.empty())
        message += ": " + reason;
    if ((status == 429 || status == 503) && !retryAfter.empty()) {
        const std::string wait = serverLine(retryAfter);
        // Retry-After holds either a number of seconds or a date: "30" gives "in 30 seconds",
        // while a date is quoted after "after".
        if (std::all_of(wait.begin(), wait.end(), ::isdigit))
            message += "; it asks to try again in " + wait + (wait == "1" ? " second" : " seconds");
        else
            message += "; it asks to try again after " + wait;
    }
    return message;
}

namespace {

// Runs the prepared request to its end, its cancel flag or the silence limit.
Outcome run(CURL* curl, Transfer& transfer, const std::atomic<bool>* cancel, std::chrono::milliseconds silence,
            CURLcode& result)
{
    // The multi interface gives control back between steps, so this loop can look at the cancel
    // flag and the clock; curl_easy_perform would block until the end.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    Outcome outcome = Outcome::Finished;
    // Restarts the clock, so time spent between building the Request and running it does not count
    // as silence. Connecting does count.
    transfer.lastByte = Clock::now();
    int running = 1;
    while (true) {
        curl_multi_perform(multi, &running);
        // Tested before the flag and the clock, so a transfer that has just completed is Finished
        // even if it was cancelled in the same round.
        if (!running)
            break;
        if (cancel && cancel->load()) {
            outcome = Outcome::Cancelled;
            break;
        }
        if (Clock::now() - transfer.lastByte > silence) {
            outcome = Outcome::Silent;
            break;
        }
        // Wakes early when the connection has something to do; 50 ms is the longest wait before
        // the flag and the silence limit are looked at again.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // Remains CURLE_OK when the loop was left early, as there is no completion message then; the
    // caller must look at the outcome first.
    result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    // removed before it is done, the connection is closed rather than kept
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return outcome;
}

}  // namespace

namespace {

// Serves a single request. It holds references to the endpoint and options, which must outlive it,
// and curl is given the address of its transfer, so it must not be moved once built.
class Request {
public:
    Request(const Endpoint& endpoint, const ChatOptions& options, const std::string& url)
        : curl_(curl_easy_init())
        , endpoint_(endpoint)
        , options_(options)
    {
        if (!curl_)
            throw RemoteError("Could not set up the network connection");
        CURL* curl = curl_.get();
        transfer.curl = curl;
        hub::prepareTransfer(curl, transfer.errorText, onHeader, onBody, &transfer);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Limits libcurl to the one scheme the endpoint uses; a URL with another fails as
        // CURLE_UNSUPPORTED_PROTOCOL, which perform reports.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, endpoint.encrypted() ? "https" : "http");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectLimit.count()));
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        if (!options.apiKey.empty()) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
            curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, options.apiKey.c_str());
        }
    }

    // Setting the post fields makes the request a POST; models does not call this and so sends a
    // GET.
    void setBody(const std::string& body)
    {
        // libcurl does not copy the data given as CURLOPT_POSTFIELDS, nor the header list, so both
        // are kept as members until the transfer is over.
        body_ = body;
        curl_slist* list = nullptr;
        list = curl_slist_append(list, "Content-Type: application/json");
        list = curl_slist_append(list, "Accept: text/event-stream");
        headers_.reset(list);
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }

    // Runs it; false when it was cancelled. Throws for every failure but an error status.
    bool perform(const std::atomic<bool>* cancel)
    {
        CURLcode code = CURLE_OK;
        const Outcome outcome = run(curl_.get(), transfer, cancel, options_.silenceLimit, code);
        // The handle's copy of the key is dropped as soon as the transfer ends, so a second
        // perform on the same Request would send none.
        curl_easy_setopt(curl_.get(), CURLOPT_XOAUTH2_BEARER, nullptr);
        // The order of these checks matters: an exception, a stop and an overlong event all reach
        // libcurl as the same write error, so each has to be recognised before `code` is looked
        // at.
        if (transfer.failure)
            std::rethrow_exception(transfer.failure);
        if (outcome == Outcome::Cancelled || transfer.stopRequested)
            return false;
        const std::string& host = endpoint_.displayHost();
        if (transfer.events.overflowed())
            fail("The server at " + host + " sent an event longer than " +
                 std::to_string(transfer.events.maxEventBytes() >> 20) + " MB; the reply was ended");
        if (outcome == Outcome::Silent) {
            // Having neither a status nor headers means that nothing arrived at all; a server that
            // sent headers and then stalled gets the other message.
            if (transfer.status == 0 && transfer.headers.empty())
                fail("The server at " + host + " did not answer within " + seconds(options_.silenceLimit));
            fail("The server at " + host + " sent nothing more for " + seconds(options_.silenceLimit) +
                 "; the reply was ended");
        }
        if (code == CURLE_OK) {
            // An answer without a body never reaches onBody, so the status is read here as well;
            // otherwise checkStatus would see 0.
            curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
            return true;
        }
        const std::string detail = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(code);
        // The cases need no break, because fail does not return.
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: fail("Could not find the server " + host + ": " + detail);
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT: fail("Could not reach the server at " + host + ": " + detail);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
            fail("Could not verify the certificate of the server at " + host + ": " + detail);
        case CURLE_UNSUPPORTED_PROTOCOL: fail("The server at " + host + " cannot be reached that way: " + detail);
        // Exceptions, stops and overlong events were handled above, so what remains of onBody's
        // refusals is a whole body beyond maxWholeBody.
        case CURLE_WRITE_ERROR: fail("The server at " + host + " sent an answer that is too large");
        default: break;
        }
        if (transfer.status == 0 && transfer.headers.empty())
            fail("The server at " + host + " closed the connection without answering (" + detail + ")");
        fail("The connection to the server at " + host + " was cut before the reply ended (" + detail + ")");
    }

    // Throws for an error status.
    void checkStatus() const
    {
        if (transfer.status >= 200 && transfer.status < 300)
            return;
        const auto retry = transfer.headers.find("retry-after");
        fail(ChatClient::statusMessage(endpoint_.displayHost(), transfer.status,
                                       retry == transfer.headers.end() ? std::string() : retry->second,
                                       transfer.body));
    }

    // Throws RemoteError with `message`, the API key taken out should the server have echoed it.
    [[noreturn]] void fail(std::string message) const
    {
        const std::string& key = options_.apiKey;
        if (!key.empty())
            for (auto at = message.find(key); at != std::string::npos; at = message.find(key, at))
                message.replace(at, key.size(), "(the key)");
        throw RemoteError(message);
    }

    // Declared before curl_ and so destroyed after it: the handle is given pointers to this object
    // and its error buffer.
    Transfer transfer;

private:
    std::unique_ptr<CURL, CurlDeleter> curl_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    std::string body_;
    const Endpoint& endpoint_;
    const ChatOptions& options_;
};

}  // namespace

std::vector<std::string> ChatClient::models(const std::atomic<bool>* cancel) const
{
    Request request(endpoint_, options_, endpoint_.modelsUrl());
    // A cancelled request gives an empty list, just as a server without models does; the caller
    // can tell them apart by its own flag.
    if (!request.perform(cancel))
        return {};
    request.checkStatus();
    // With exceptions turned off, text that is not JSON parses to a discarded value, which fails
    // the is_object test below.
    const auto json = nlohmann::json::parse(request.transfer.body, nullptr, false);
    if (!json.is_object() || !json.contains("data") || !json["data"].is_array())
        request.fail("The server at " + endpoint_.displayHost() +
                     " does not answer as an OpenAI-compatible server: its model list is not the API's JSON");
    std::vector<std::string> ids;
    for (const auto& model : json["data"])
        if (model.is_object() && model.contains("id") && model["id"].is_string())
            ids.push_back(model["id"].get<std::string>());
    return ids;
}

ChatClient::Reply ChatClient::streamChat(nlohmann::json body, const TextCallback& onText,
                                         const std::atomic<bool>* cancel) const
{
    // body is the function's own copy, so the caller's object is left unchanged.
    body["stream"] = true;
    Request request(endpoint_, options_, endpoint_.chatUrl());
    request.setBody(body.dump());
    ReplyEvents events(endpoint_.displayHost());
    // Runs inside perform, from onBody. Its references to events, onText and request stay valid
    // because all of them outlive that call.
    request.transfer.onEvent = [&](const std::string& data) {
        try {
            if (events.take(data) && onText && !onText(events.text(), events.pieces()))
                request.transfer.stopRequested = true;
        } catch (const RemoteError& error) {
            // Thrown again through fail so that the key is taken out of a message that may quote
            // the server. onBody catches the result and perform rethrows it.
            request.fail(error.what());
        }
    };
    Reply reply;
    if (!request.perform(cancel)) {
        // A stop is not an error: the text received so far is returned, and finishReason stays
        // empty.
        reply.text = events.text();
        reply.pieces = events.pieces();
        reply.stopped = true;
        return reply;
    }
    // Must come before the body is read as a reply, since perform also returns true for an answer
    // with an error status.
    request.checkStatus();
    // In the streaming case a clean end of the transfer is not enough: a connection that simply
    // closes can look complete to libcurl, so events.ended() must confirm that the reply itself
    // was finished.
    if (!request.transfer.eventStream) {
        // a server that answers the whole reply at once
        try {
            events.takeWhole(request.transfer.body);
        } catch (const RemoteError& error) {
            request.fail(error.what());
        }
        // The callback's result is ignored here, because the whole reply has already arrived and
        // there is nothing left to stop.
        if (onText && events.pieces() > 0)
            onText(events.text(), events.pieces());
    } else if (!events.ended())
        request.fail("The connection to the server at " + endpoint_.displayHost() + " was cut before the reply ended");
    reply.text = events.text();
    reply.pieces = events.pieces();
    reply.finishReason = events.finishReason();
    return reply;
}

}  // namespace remote
