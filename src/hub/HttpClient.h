#pragma once

#include "hub/HubOptions.h"

#include <cstdint>
#include <map>
#include <string>

namespace hub {

// Response headers with lower-case names (only the last response's, after redirects).
using HttpHeaders = std::map<std::string, std::string>;

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;
    // The body of a GET; of a download, the first KiB of an error status's body (for its message).
    std::string body;
};

// Receives the body of a successful download as it arrives; either call may throw, which ends the
// transfer and is rethrown from HttpClient::download.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void start(long status, const HttpHeaders& headers) = 0;
    virtual void write(const char* data, std::size_t size) = 0;
};

// HTTP for the hub client on libcurl. TLS verification is always on; redirects may not leave
// HTTPS when the hub is reached over HTTPS; the access token is attached only to addresses under
// the configured endpoint and is not passed on when a redirect leads to another host.
// Transport failures throw HubUnreachableError; HTTP error statuses are left to the caller
// (see throwForStatus).
class HttpClient {
public:
    explicit HttpClient(const HubOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    const HubOptions& options() const { return options_; }

    // GET, following redirects, keeping at most `maxBody` bytes of body.
    HttpResponse get(const std::string& url, std::size_t maxBody);
    // HEAD without following redirects.
    HttpResponse head(const std::string& url);
    // GET from byte `from` on (a Range request when from > 0), following redirects. A 2xx body goes
    // to the sink; returns the final answer without it.
    HttpResponse download(const std::string& url, int64_t from, BodySink& sink);

    // Reads one line of an answer's head into `headers`: "Name: value" with the name lower-cased and
    // both trimmed; a status line ("HTTP/...") starts a new answer (after a redirect) and clears them.
    static void addHeaderLine(const std::string& line, HttpHeaders& headers);
    // Percent-encodes one path segment (or a revision, "/" included).
    static std::string escape(const std::string& text);
    // Throws for a status that is not 2xx or 3xx: HubUnreachableError for 5xx, HubError otherwise;
    // `what` names the thing asked for. The message ends with the hub's reason when it gave one
    // as a short text (its X-Error-Message header, a JSON body's "error", a plain-text body).
    static void throwForStatus(const HttpResponse& response, const std::string& what);

    // State of one request, shared with libcurl's callbacks.
    struct Transfer;

private:
    void prepare(const std::string& url, Transfer& transfer);
    void perform(Transfer& transfer);

    std::string endpoint_;
    HubOptions options_;
    void* curl_;
};

}  // namespace hub
