/*
 * Runs an HTTPS server with a certificate made in memory and checks that both kinds of client
 * call, the model list and the streamed chat, fail with a RemoteError naming the server. The
 * handler counts the requests that reach it, and that count must still be zero at the end. The
 * server listens on a thread of its own, which has to be stopped and joined before the test
 * returns.
 */
#include "remote/ChatClient.h"
#include "remote/RemoteError.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A server over HTTPS whose certificate no authority signed (made here, for 127.0.0.1): the
// client refuses it before sending anything, the key included.

namespace {

// Owns the key and the certificate, and frees both. The server is built from these pointers, so
// the object is declared before it and outlives it.
struct SelfSigned {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();

    SelfSigned()
    {
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from a minute ago until an hour from now, so the dates give no ground for refusal.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate self-signed.
        X509_set_issuer_name(certificate, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        // The address is listed as an IP entry, so it matches the host the client connects to and
        // the missing authority is what remains to object to.
        X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        // -1 appends the extension; the certificate takes a copy, so ours is freed next.
        X509_add_ext(certificate, names, -1);
        X509_EXTENSION_free(names);
        // Signing comes last because the signature covers the fields set above.
        X509_sign(certificate, key, EVP_sha256());
    }
    ~SelfSigned()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

TEST(Tls, ACertificateNoAuthoritySignedIsRefusedBeforeAnythingIsSent)
{
    SelfSigned made;
    httplib::SSLServer server(made.certificate, made.key);
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> requests{0};
    // A valid answer for either route, so a client that accepted the certificate would show up in
    // the count.
    const auto answer = [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content(R"({"data":[{"id":"m"}]})", "application/json");
    };
    server.Get("/v1/models", answer);
    server.Post("/v1/chat/completions", answer);
    // Binding before the thread starts makes the port known here.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listening([&] { server.listen_after_bind(); });
    // Waits for the accept loop, so that a refused connection cannot be mistaken for a refused
    // certificate.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    remote::ChatOptions options;
    options.apiKey = "tls-key";
    const remote::ChatClient client(remote::Endpoint::parse("https://127.0.0.1:" + std::to_string(port)), options);
    for (const bool chat : {false, true}) {
        SCOPED_TRACE(chat ? "chat" : "models");
        try {
            if (chat)
                client.streamChat({{"model", "m"}, {"messages", nlohmann::json::array()}}, {}, nullptr);
            else
                client.models();
            // Reached only when the call did not throw.
            ADD_FAILURE() << "the certificate was accepted";
        } catch (const remote::RemoteError& error) {
            EXPECT_NE(std::string(error.what()).find("Could not verify the certificate of the server at 127.0.0.1:" +
                                                     std::to_string(port)),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(requests, 0);
    server.stop();
    listening.join();
}

}  // namespace
