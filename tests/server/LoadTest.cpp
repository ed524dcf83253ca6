// A bounded load: 16 clients each sending 10 streamed requests one after another, all at once.
// Every request completes or is refused with 503 (and then sent again); each reply is the one its prompt gets alone
// (no request's tokens reach another); the server's memory grows by no more than the budget of
// its kept states.
#include "ServerFixture.h"

#include "session/ConversationStateCache.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <set>

namespace {

using namespace servertest;
using nlohmann::json;

std::size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

std::string streamedText(const Answer& answer)
{
    std::string text;
    for (const std::string& data : events(answer.body)) {
        if (data == "[DONE]")
            continue;
        const json chunk = json::parse(data);
        if (!chunk["choices"].empty())
            text += chunk["choices"][0]["delta"].value("content", "");
    }
    return text;
}

TEST(Load, SixteenClientsTenStreamedRequestsEach)
{
    constexpr int kClients = 16;
    constexpr int kRequests = 10;
    constexpr std::size_t kStatesBudget = std::size_t{32} << 20;
    server::ServerOptions options = ServerFixture::testOptions();
    options.maxWaiting = 8;
    auto states = std::make_shared<ConversationStateCache>(kStatesBudget);
    auto api = std::make_unique<server::ApiServer>(tinyModel(), options, states);
    api->start();
    const int port = api->port();
    const auto post = [port](const json& request) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        const auto result = client.Post("/v1/chat/completions", request.dump(), "application/json");
        Answer answer;
        if (result) {
            answer.status = result->status;
            answer.body = result->body;
        }
        return answer;
    };
    const auto request = [](int client, int turn) {
        json body = ServerFixture::chat("Client " + std::to_string(client) + " asks question " + std::to_string(turn), 12);
        body["stream"] = true;
        // sampled with a seed of its own: the replies differ from one request to the next
        body["temperature"] = 1.5;
        body["seed"] = client * 100 + turn;
        return body;
    };
    // what each prompt gets alone
    std::map<std::pair<int, int>, std::string> alone;
    for (int client = 0; client < kClients; ++client)
        for (int turn = 0; turn < kRequests; turn += 3)
            alone[{client, turn}] = streamedText(post(request(client, turn)));

    std::set<std::string> distinct;
    for (const auto& [request, text] : alone)
        distinct.insert(text);
    ASSERT_GT(distinct.size(), alone.size() / 2);  // else a reply mixed up with another would pass unseen

    const std::size_t before = residentBytes();
    std::atomic<int> refusals{0};
    std::vector<std::future<std::vector<std::pair<int, std::string>>>> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.push_back(std::async(std::launch::async, [&, client] {
            std::vector<std::pair<int, std::string>> replies;
            for (int turn = 0; turn < kRequests; ++turn) {
                // a refused request is sent again after a pause, as the openai client does, a
                // bounded number of times
                Answer answer = post(request(client, turn));
                for (int retry = 0; retry < 100 && answer.status == 503; ++retry) {
                    ++refusals;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    answer = post(request(client, turn));
                }
                replies.emplace_back(answer.status, answer.status == 200 ? streamedText(answer) : answer.body);
            }
            return replies;
        }));
    }
    int completed = 0;
    for (int client = 0; client < kClients; ++client) {
        const auto replies = clients[client].get();
        for (int turn = 0; turn < kRequests; ++turn) {
            const auto& [status, text] = replies[turn];
            ASSERT_EQ(status, 200) << text;
            ++completed;
            const auto solo = alone.find({client, turn});
            if (solo != alone.end()) {
                EXPECT_EQ(text, solo->second) << "client " << client << ", request " << turn;
            }
        }
    }
    EXPECT_EQ(completed, kClients * kRequests);
    EXPECT_GT(refusals.load(), 0);  // the line was full at times: 503s were part of the load
    // the model's weights are mapped already; what grows is the kept states and the buffers
    EXPECT_LT(residentBytes(), before + kStatesBudget + (std::size_t{64} << 20));
    EXPECT_LE(states->bytes(), kStatesBudget);
    api->stop();
}

}  // namespace
