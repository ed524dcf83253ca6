/*
 * Runs HTTP requests to the model hub over one reused libcurl handle and turns their outcome into
 * a response or an exception. get(), head() and download() each build a Transfer, let prepare()
 * reset and configure the handle, add their own options and call perform(); meanwhile the
 * callbacks fill the Transfer or feed the sink. Options set before prepare() would be lost, and
 * because the handle is shared, one client can run one transfer at a time. An HTTP error status is
 * returned as a response; throwForStatus() turns it into an exception.
 */
#include "hub/HttpClient.h"

#include "hub/CurlTransfer.h"
#include "hub/HubError.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

namespace hub {

namespace {

constexpr long downloadBufferSize = 256 * 1024;
constexpr std::size_t maxErrorBody = 1024;
constexpr std::size_t maxReasonLength = 200;

std::string trim(std::string text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), isSpace).base(), text.end());
    return text;
}

// A port stays in the result. With no slash after the host, npos - start still exceeds what is
// left, so substr takes the rest.
std::string hostOf(const std::string& url)
{
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    return url.substr(start, url.find('/', start) - start);
}

// Decides which failures downloadRest() in FileFetcher.cpp tries again: those listed become
// HubUnreachableError, others a plain HubError. CURLE_WRITE_ERROR is left out, since it comes from
// onBody() refusing data.
bool isUnreachable(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return true;
    default: return false;
    }
}

// The hub's reason for an error status, as one line of printable ASCII (other bytes become '?');
// empty when it gave none, or gave a page rather than a line (HTML from a proxy, a long body).
std::string hubReason(const HttpResponse& response)
{
    std::string text;
    const auto header = response.headers.find("x-error-message");
    const auto type = response.headers.find("content-type");
    const std::string contentType = type == response.headers.end() ? std::string() : type->second;
    if (header != response.headers.end()) {
        text = header->second;
    } else if (contentType.rfind("application/json", 0) == 0) {
        const auto json = nlohmann::json::parse(response.body, nullptr, false);
        if (json.is_object() && json.contains("error") && json["error"].is_string())
            text = json["error"].get<std::string>();
    } else if ((contentType.empty() || contentType.rfind("text/plain", 0) == 0) &&
               response.body.size() < maxErrorBody) {
        // download() stores at most maxErrorBody bytes, so a body that was cut off has exactly
        // that size and fails the test above.
        text = response.body;
    }
    std::string line;
    for (unsigned char c : text) {
        const char shown = std::isspace(c) ? ' ' : (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
        if (!(shown == ' ' && (line.empty() || line.back() == ' ')))
            line += shown;
    }
    line = trim(line);
    if (line.size() > maxReasonLength)
        line = line.substr(0, maxReasonLength - 3) + "...";
    return line;
}

}  // namespace

// State of one request, shared with the callbacks through a raw pointer, so it must stay at the
// same address until perform() returns.
struct HttpClient::Transfer {
    HttpResponse response;
    std::size_t maxBody = 0;
    BodySink* sink = nullptr;
    bool started = false;
    bool dropBody = false;
    std::exception_ptr failure;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* curl = nullptr;
};

extern "C" {
static size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<HttpClient::Transfer*>(user);
    HttpClient::addHeaderLine(std::string(data, size * count), transfer.response.headers);
    return size * count;
}

// A nonzero result makes curl_easy_perform() stop with CURLE_ABORTED_BY_CALLBACK, which perform()
// turns into the Cancelled error.
static int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

static size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<HttpClient::Transfer*>(user);
    const size_t bytes = size * count;
    if (!transfer.sink) {
        // Taking fewer bytes than offered makes libcurl fail with CURLE_WRITE_ERROR; without a
        // sink, perform() reads that as a body over the limit.
        if (transfer.response.body.size() + bytes > transfer.maxBody)
            return 0;
        transfer.response.body.append(data, bytes);
        return bytes;
    }
    try {
        if (!transfer.started) {
            transfer.started = true;
            curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
            // Error answers do not reach the sink, so a 503 page can neither end up in a partial
            // file nor empty it; its first 1024 bytes are kept for hubReason().
            transfer.dropBody = transfer.response.status < 200 || transfer.response.status >= 300;
            if (!transfer.dropBody)
                transfer.sink->start(transfer.response.status, transfer.response.headers);
        }
        if (!transfer.dropBody)
            transfer.sink->write(data, bytes);
        else if (transfer.response.body.size() < maxErrorBody)
            transfer.response.body.append(data, std::min(bytes, maxErrorBody - transfer.response.body.size()));
        return bytes;
    } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is stored and perform()
        // throws it again.
        transfer.failure = std::current_exception();
        return 0;
    }
}
}

HttpClient::HttpClient(const HubOptions& options)
    : options_(options)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    endpoint_ = options.endpoint;
    while (!endpoint_.empty() && endpoint_.back() == '/')
        endpoint_.pop_back();
    if (endpoint_.rfind("https://", 0) != 0 && endpoint_.rfind("http://", 0) != 0)
        throw HubError("Invalid model hub address \"" + options.endpoint +
                       "\": it must start with https:// or http://");
    curl_ = curl_easy_init();
    if (!curl_)
        throw HubError("Could not set up the network connection");
}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

void HttpClient::addHeaderLine(const std::string& line, HttpHeaders& headers)
{
    // A status line opens a new head, as after a redirect, so only the headers of the last answer
    // remain.
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        // Names are lowered for lookup, and trim() also removes the line end: "Content-Range:
        // bytes 5-9/10" is stored as content-range with "bytes 5-9/10". A repeated name keeps its
        // last value.
        auto name = trim(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        headers[name] = trim(line.substr(colon + 1));
    }
}

std::string HttpClient::escape(const std::string& text)
{
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

void HttpClient::prepare(const std::string& url, Transfer& transfer)
{
    CURL* curl = static_cast<CURL*>(curl_);
    // Clears options of the previous request, such as NOBODY or a range, but keeps open
    // connections for reuse.
    curl_easy_reset(curl);
    transfer.curl = curl;
    const bool https = endpoint_.rfind("https://", 0) == 0;
    prepareTransfer(curl, transfer.errorText, onHeader, onBody, &transfer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    // Less than 1 byte per second for stallTimeoutSeconds ends the transfer as a timeout. No limit
    // on the total time is set, so a large file can take as long as it needs.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stallTimeoutSeconds);
    if (options_.cancel) {
        // Called about once a second even while nothing arrives.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options_.cancel);
    }
    // The token is set only for URLs under the endpoint. The added slash keeps a longer host name
    // with the same beginning from matching, and UNRESTRICTED_AUTH at 0 keeps the token from
    // following a redirect to another host.
    if (options_.token && url.rfind(endpoint_ + "/", 0) == 0) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, options_.token->c_str());
        curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
}

void HttpClient::perform(Transfer& transfer)
{
    CURL* curl = static_cast<CURL*>(curl_);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, nullptr);
    // Comes first because libcurl reports a mere write error here, and the sink's own exception
    // with its kind would be lost.
    if (transfer.failure)
        std::rethrow_exception(transfer.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK && options_.cancel && options_.cancel->load())
        throw HubError("The download was cancelled", HubErrorKind::Cancelled);
    if (code != CURLE_OK) {
        const std::string detail = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(code);
        if (isUnreachable(code))
            throw HubUnreachableError("Could not reach the model hub at " + hostOf(endpoint_) + ": " + detail);
        if (code == CURLE_WRITE_ERROR && !transfer.sink)
            throw HubError("The model hub sent an answer that is too large", HubErrorKind::HubFailed);
        throw HubError("Network error with the model hub at " + hostOf(endpoint_) + ": " + detail, HubErrorKind::HubFailed);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
}

HttpResponse HttpClient::get(const std::string& url, std::size_t maxBody)
{
    Transfer transfer;
    transfer.maxBody = maxBody;
    prepare(url, transfer);
    curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_ACCEPT_ENCODING, "");
    perform(transfer);
    return std::move(transfer.response);
}

HttpResponse HttpClient::head(const std::string& url)
{
    Transfer transfer;
    prepare(url, transfer);
    curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_NOBODY, 1L);
    // A redirect is returned as it is, so the caller sees its own status and headers.
    curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_FOLLOWLOCATION, 0L);
    perform(transfer);
    return std::move(transfer.response);
}

HttpResponse HttpClient::download(const std::string& url, int64_t from, BodySink& sink)
{
    Transfer transfer;
    transfer.sink = &sink;
    prepare(url, transfer);
    CURL* curl = static_cast<CURL*>(curl_);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, downloadBufferSize);
    // `from` is the count of bytes already held, so 500 asks for "500-", the 501st byte onward.
    // libcurl copies the string, so the temporary may go.
    if (from > 0)
        curl_easy_setopt(curl, CURLOPT_RANGE, (std::to_string(from) + "-").c_str());
    perform(transfer);
    const long status = transfer.response.status;
    // An answer without a body does not reach onBody(), so the sink is started here; a 200 then
    // still empties a partial file.
    if (!transfer.started && status >= 200 && status < 300)
        sink.start(status, transfer.response.headers);
    return std::move(transfer.response);
}

void HttpClient::throwForStatus(const HttpResponse& response, const std::string& what)
{
    const long status = response.status;
    // Redirects pass too, because head() returns them unfollowed.
    if (status >= 200 && status < 400)
        return;
    const auto reason = hubReason(response);
    const std::string code = " (HTTP " + std::to_string(status) + ")" + (reason.empty() ? "" : ": " + reason);
    if (status >= 500)
        throw HubUnreachableError("The model hub is unavailable" + code, HubErrorKind::HubFailed);
    if (status == 401 || status == 403)
        throw HubError("The model hub refused access to " + what + code, HubErrorKind::Refused);
    if (status == 404)
        throw HubError("The model hub has no " + what + code, HubErrorKind::Refused);
    throw HubError("The model hub answered with an error for " + what + code, HubErrorKind::Refused);
}

}  // namespace hub
