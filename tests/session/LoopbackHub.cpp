/*
 * Runs an HTTP server on its own thread that answers model listing and file requests from a local
 * folder. Handlers read the folder and the delay settings on each request, so a test can change
 * both after construction. Counters and delays are atomic because the test and server threads
 * share them.
 */
#include "LoopbackHub.h"

#include <QCryptographicHash>
#include <QFile>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

// Sent as the listing's sha and in each served file's header, so both name one revision whatever
// revision the URL asks for.
const char* const commit = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

std::string readFile(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

} // namespace

LoopbackHub::LoopbackHub(std::string repoId, std::filesystem::path folder)
    : m_repoId(std::move(repoId))
    , m_folder(std::move(folder))
    , m_server(std::make_unique<httplib::Server>())
{
    m_server->Get(R"(/api/models/([^/]+/[^/]+)/revision/(.+))", [this](const httplib::Request& request,
                                                                      httplib::Response& response) {
        // Counted before the delay and the repository check, so waiting and refused requests are
        // included.
        ++m_listingRequests;
        std::this_thread::sleep_for(std::chrono::milliseconds(listingDelayMs.load()));
        if (request.matches[1] != m_repoId) {
            response.status = 404;
            return;
        }
        nlohmann::json siblings = nlohmann::json::array();
        // Names are relative to the folder with forward slashes, as in "sub/model.bin", the form
        // the file route takes back as its path.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder))
            if (entry.is_regular_file())
                siblings.push_back({{"rfilename", std::filesystem::relative(entry.path(), m_folder).generic_string()}});
        response.set_content(nlohmann::json{{"id", m_repoId}, {"sha", commit}, {"siblings", siblings}}.dump(),
                             "application/json");
    });
    m_server->Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& request,
                                                                   httplib::Response& response) {
        ++m_fileRequests;
        const std::filesystem::path path = m_folder / std::string(request.matches[3]);
        if (request.matches[1] != m_repoId || !std::filesystem::is_regular_file(path)) {
            response.status = 404;
            return;
        }
        const std::string content = readFile(path);
        const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256);
        response.set_header("X-Repo-Commit", commit);
        response.set_header("ETag", "\"" + hash.toHex().toStdString() + "\"");
        if (pieceDelayMs.load() == 0) {
            response.set_content(content, "application/octet-stream");
            return;
        }
        // The provider runs after this handler has returned, so it holds its own copy of the
        // content. It is called again with a higher offset until everything is sent: 150,000 bytes
        // go out as 65,536, 65,536 and 18,928.
        response.set_content_provider(content.size(), "application/octet-stream",
                                      [this, content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(pieceDelayMs.load()));
                                          sink.write(content.data() + offset, std::min<std::size_t>(length, 64 * 1024));
                                          return true;
                                      });
    });
    // Binding comes before the thread starts, so the port is known when endpoint() is first
    // called.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHub::~LoopbackHub()
{
    // Stopping makes the listening call return, which lets the join finish. The handlers use this
    // object, so the thread must end before the members are destroyed.
    m_server->stop();
    m_thread.join();
}

std::string LoopbackHub::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}
