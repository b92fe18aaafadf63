/*
 * Drives a running server over loopback connections, mostly with TLS, through three kinds of
 * client: libcurl behind Fetch, a raw OpenSSL client for bytes that a real client would not send,
 * and the curl and h2load programs. Pki() makes the certificates, Tls() serves the leaf for
 * localhost, and Over() gives Fetch the matching CA file and an HTTP version. The later tests
 * write HTTP/2 frames by hand to check stall limits, queue budgets and the use of handler threads.
 * Some of them compare the thread count of the whole process, so threads started elsewhere
 * meanwhile would disturb them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "testutil/h2_frame.h"
#include "http/blocking.h"
#include "http/fixture_test.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "testutil/testutil.h"

namespace tallowmere::http {
namespace {

using testing::Fetch;
using testing::FetchOptions;
using testing::Reply;
using testing::TestServer;

// Whatever `write` puts into a memory BIO, as text.
template <class Write>
std::string ToPem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  return ToPem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string CertPem(X509* cert) {
  return ToPem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

// Adds one extension, with `value` in OpenSSL's configuration syntax. For a self-signed
// certificate the issuer is the certificate itself.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, at the end for -1, so `ext` is still this function's to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate without an issuer; the caller sets the issuer, adds the
// extensions, signs it and frees it.
X509* NewCertificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the one that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so that a small clock difference does not matter, until a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// A throw-away certificate authority and a leaf for localhost and 127.0.0.1.
struct TestPki {
  TestPki() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = NewCertificate(ca_key, "Test CA", 1);
    // The authority signs itself, so its issuer is its own subject.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca, ca_key, EVP_sha256());

    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* leaf = NewCertificate(leaf_key, "localhost", 2);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    AddExtension(leaf, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(leaf, ca, NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers the issuer and the extensions; a change
    // after it would make the certificate invalid.
    X509_sign(leaf, ca_key, EVP_sha256());

    ca_pem = CertPem(ca);
    // The leaf goes first and the authority after it, the order in which TlsContext::Load tells
    // the leaf from the chain.
    leaf_cert = std::make_shared<Certificate>(Certificate{CertPem(leaf) + ca_pem, KeyPem(leaf_key)});
    testutil::WriteFile(dir / "ca.pem", ca_pem);
    // libcurl takes the authority as a file, so `dir` is a member and lives as long as this path
    // is used.
    ca_file = (dir / "ca.pem").string();
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
  }

  testutil::TempDir dir;
  std::string ca_pem;
  std::string ca_file;
  std::shared_ptr<const Certificate> leaf_cert;
};

// Built on first use and shared by the tests after that. Initialisation of a local static is
// thread-safe, so the server's provider may call this from its own threads.
const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

// Options that serve the test leaf for "localhost" and refuse other names, including an empty one.
// `handshakes` counts the calls of the provider, refused ones too, and must outlive the server.
TlsOptions Tls(std::atomic<int>* handshakes = nullptr) {
  TlsOptions tls;
  tls.certificates = [handshakes](const ClientHello& hello) -> Result<std::shared_ptr<const Certificate>> {
    if (handshakes) ++*handshakes;
    if (hello.server_name != "localhost") return Fail(Error::Msg("no certificate for this name"));
    return Pki().leaf_cert;
  };
  tls.handshake_only_protocols = {"acme-tls/1"};
  return tls;
}

FetchOptions Over(long version) {
  FetchOptions o;
  o.http_version = version;
  o.ca_file = Pki().ca_file;
  return o;
}

// Registers the shared routes and gives the handler that serves them. The handler keeps a
// reference to `router`, so the tests declare the router before the server.
Handler EchoRoutes(Router& router) {
  EXPECT_TRUE(router.Handle("POST /echo/{id}", [](Request& r, ResponseWriter& w) {
    auto body = ReadAll(r.Body(), 1 << 20);
    w.Header().Set("X-Proto", r.Proto());
    (void)w.Write(std::string(r.PathValue("id")) + "|" + r.Query("q").value_or("") + "|" + body.value_or("?") + "|" +
                  std::to_string(r.Tls()) + "|" + r.Host());
  }));
  EXPECT_TRUE(router.Handle("GET /file", [](Request& r, ResponseWriter& w) {
    testing::MemoryContent content("0123456789");
    // The ETag "t" is what the conditional request sends back to get a 304.
    ServeContent(r, w, "f.txt", std::chrono::system_clock::from_time_t(1714564800), content, "\"t\"");
  }));
  EXPECT_TRUE(router.Handle("GET /capped", [](Request& r, ResponseWriter& w) {
    r.LimitBody(10);
    auto body = ReadAll(r.Body(), 1 << 20);
    // 413 stands for the one error expected here; a body within the 10 bytes, or another read
    // error, gives 200 and fails the test.
    w.WriteHeader(!body && body.error().Is(ErrBodyTooLarge) ? 413 : 200);
  }));
  return [&router](Request& r, ResponseWriter& w) { router.Serve(r, w); };
}

TEST(TlsTest, SameAnswersOverHttp2AndHttp11) {
  Router router;
  TestServer server(EchoRoutes(router), {}, Tls());
  // The same requests run once per protocol, so that a difference between the two connection types
  // shows up as a failure in one round.
  for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
    bool h2 = version == CURL_HTTP_VERSION_2TLS;
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    FetchOptions post = Over(version);
    post.method = "POST";
    post.body = "payload";
    Reply echo = Fetch(server.Url("/echo/7?q=x%20y"), post);
    ASSERT_EQ(echo.code, CURLE_OK) << curl_easy_strerror(echo.code);
    EXPECT_EQ(echo.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(echo.Header("X-Proto"), h2 ? "HTTP/2.0" : "HTTP/1.1");
    // The fields are the path value, the decoded query ("x%20y" becomes "x y"), the body, r.Tls()
    // as a number and the host as the client named it, port included.
    EXPECT_EQ(echo.body, "7|x y|payload|1|localhost:" + std::to_string(server.Port()));

    FetchOptions range = Over(version);
    // Both ends of a range are inclusive, so 2-4 of "0123456789" is the three bytes "234".
    range.headers = {"Range: bytes=2-4"};
    Reply part = Fetch(server.Url("/file"), range);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "234");
    EXPECT_EQ(part.Header("Content-Range"), "bytes 2-4/10");

    FetchOptions head = Over(version);
    head.method = "HEAD";
    Reply headers = Fetch(server.Url("/file"), head);
    EXPECT_EQ(headers.status, 200);
    EXPECT_EQ(headers.Header("Content-Length"), "10");
    EXPECT_EQ(headers.body, "");

    FetchOptions conditional = Over(version);
    conditional.headers = {"If-None-Match: \"t\""};
    EXPECT_EQ(Fetch(server.Url("/file"), conditional).status, 304);
    // The path is known but registered for POST alone, hence 405; the next path matches no route,
    // hence 404.
    EXPECT_EQ(Fetch(server.Url("/echo/7"), Over(version)).status, 405);
    EXPECT_EQ(Fetch(server.Url("/missing"), Over(version)).status, 404);

    FetchOptions big = Over(version);
    // An oversized header must be answered with a status in both versions, not just by a closed
    // connection.
    big.headers = {"X-Big: " + std::string(40000, 'b')};
    EXPECT_EQ(Fetch(server.Url("/file"), big).status, 431);

    FetchOptions capped = Over(version);
    capped.method = "GET";
    // 100 bytes against the route's limit of 10, so reading the body has to fail with
    // ErrBodyTooLarge.
    capped.body = std::string(100, 'c');
    EXPECT_EQ(Fetch(server.Url("/capped"), capped).status, 413);
  }
}

TEST(TlsTest, Http2StreamsLargeBodiesBothWaysWithBoundedBuffering) {
  constexpr int64_t kSize = 64ll << 20;
  // Well below the 64 MiB sent, so a server that took in a whole body without waiting for its
  // reader would exceed it.
  constexpr int64_t kMaxInFlight = 24ll << 20;
  std::atomic<int64_t> produced{0};
  std::atomic<int64_t> consumed{0};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> max_upload_ahead{0};
  Router router;
  ASSERT_TRUE(router.Handle("GET /down", [&](Request&, ResponseWriter& w) {
    std::string block(64 * 1024, 'd');
    while (produced < kSize && w.Write(block)) produced += static_cast<int64_t>(block.size());
  }));
  ASSERT_TRUE(router.Handle("PUT /up", [&](Request& r, ResponseWriter& w) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto n = r.Body().Read(buffer);
      if (!n || *n == 0) break;
      consumed += static_cast<int64_t>(*n);
      // Bytes that curl has handed over but the handler has not read are held somewhere in
      // between. The handler is the only writer of this maximum, so loading and storing it in two
      // steps loses nothing.
      max_upload_ahead = std::max(max_upload_ahead.load(), sent.load() - consumed.load());
      // True just after a 4 MiB boundary is crossed: at 4 MiB + 10,000 after a read of 65,536 the
      // remainder 10,000 is smaller than the read. The short sleep makes the reader the slower
      // side, so that buffering without bound would show.
      if (consumed % (4 << 20) < static_cast<int64_t>(*n)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)w.Write(std::to_string(consumed.load()));
  }));
  TestServer server([&](Request& r, ResponseWriter& w) { router.Serve(r, w); }, {}, Tls());

  int64_t received = 0, max_download_ahead = 0;
  FetchOptions down = Over(CURL_HTTP_VERSION_2TLS);
  down.download = [&](std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    // `produced` grows after Write returns, so the client can briefly be ahead of it; the
    // difference is then negative and the maximum stays as it was.
    max_download_ahead = std::max(max_download_ahead, produced.load() - received);
    if (received % (4 << 20) < static_cast<int64_t>(chunk.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  Reply d = Fetch(server.Url("/down"), down);
  ASSERT_EQ(d.code, CURLE_OK);
  EXPECT_EQ(d.version, CURL_HTTP_VERSION_2_0);
  // The whole body must arrive, so the bound below is not met by cutting the transfer short.
  EXPECT_EQ(received, kSize);
  EXPECT_LT(max_download_ahead, kMaxInFlight);

  FetchOptions up = Over(CURL_HTTP_VERSION_2TLS);
  up.method = "PUT";
  up.upload_size = kSize;
  up.upload = [&](char* buffer, size_t size) {
    // The last piece is cut to what is left, so `sent` ends at exactly kSize.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), kSize - sent));
    std::memset(buffer, 'u', n);
    sent += static_cast<int64_t>(n);
    return n;
  };
  Reply u = Fetch(server.Url("/up"), up);
  ASSERT_EQ(u.code, CURLE_OK);
  EXPECT_EQ(u.body, std::to_string(kSize));
  EXPECT_LT(max_upload_ahead.load(), kMaxInFlight);
}

// Content whose reads fail from `fail_at` on, as a volume that goes away.
class FailingContent final : public ReaderAt {
 public:
  FailingContent(int64_t size, int64_t fail_at) : size_(size), fail_at_(fail_at) {}
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    if (offset >= fail_at_) return Fail(Error::Msg("read failed"));
    // A read that crosses fail_at_ is cut short and the next one fails: with the limit at 1 MiB, a
    // read of 64 KiB that starts 10 bytes before it gives 10 bytes. Size() still promises the full
    // length, so the response starts as if all were well.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), fail_at_ - offset));
    std::memset(buffer.data(), 'c', n);
    return n;
  }

 private:
  int64_t size_, fail_at_;
};

// A response given up part-way must read as broken to the client, with a
// length ("Content-Length" or ranges) and without one (a chunked stream,
// as archives are sent).
TEST(TlsTest, AbortedResponsesNeverArriveAsWhole) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /stream", [](Request&, ResponseWriter& w) {
    // 300,000 bytes go out first, so the status is sent before the abort and can no longer tell
    // the client of it.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write(std::string(100000, 's')));
    w.Abort();
    EXPECT_TRUE(w.Write("more").error().Is(ErrAborted));
  }));
  ASSERT_TRUE(router.Handle("GET /content", [](Request& r, ResponseWriter& w) {
    // Claims 4 MiB but fails after the first 1 MiB.
    FailingContent content(4 << 20, 1 << 20);
    ServeContent(r, w, "c.bin", {}, content, "");
  }));
  TestServer tls_server([&](Request& r, ResponseWriter& w) { router.Serve(r, w); }, {}, Tls());
  TestServer plain_server([&](Request& r, ResponseWriter& w) { router.Serve(r, w); });
  struct Case {
    const char* name;
    TestServer& server;
    long version;
  };
  for (const Case& c : {Case{"h2", tls_server, CURL_HTTP_VERSION_2TLS}, Case{"http/1.1 over TLS", tls_server,
                        CURL_HTTP_VERSION_1_1}, Case{"plain http/1.1", plain_server, CURL_HTTP_VERSION_1_1}}) {
    SCOPED_TRACE(c.name);
    struct Ask {
      const char* path;
      const char* range;
      long status;
    };
    // The first range ends before the failure at 1,048,576 and the second starts beyond it, so a
    // complete part is followed by one that cannot be read.
    for (const Ask& r : {Ask{"/stream", "", 200}, Ask{"/content", "", 200},
                         Ask{"/content", "Range: bytes=0-999999,3000000-3000099", 206}}) {
      SCOPED_TRACE(std::string(r.path) + " " + r.range);
      FetchOptions options = Over(c.version);
      // An empty range stands for a request without the header.
      if (*r.range) options.headers = {r.range};
      Reply reply = Fetch(c.server.Url(r.path), options);
      EXPECT_EQ(reply.status, r.status);
      // The status still reads as success, so the broken transfer itself has to tell the client,
      // as a libcurl error.
      EXPECT_NE(reply.code, CURLE_OK) << reply.body.size() << " bytes arrived as a whole answer";
    }
  }
}

TEST(TlsTest, CertificateIsChosenPerServerName) {
  std::atomic<int> handshakes{0};
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write("hi"); }, {}, Tls(&handshakes));
  EXPECT_EQ(Fetch(server.Url("/"), Over(CURL_HTTP_VERSION_2TLS)).body, "hi");

  FetchOptions other = Over(CURL_HTTP_VERSION_2TLS);
  // Maps the name to the loopback address, so curl connects to the test server but asks for a name
  // that Tls() refuses.
  other.resolve = "elsewhere.test:" + std::to_string(server.Port()) + ":127.0.0.1";
  Reply refused = Fetch("https://elsewhere.test:" + std::to_string(server.Port()) + "/", other);
  EXPECT_NE(refused.code, CURLE_OK);
  // One call for the connection that was served and one for the refused one.
  EXPECT_EQ(handshakes.load(), 2);
  bool logged = false;
  // OnClientHello puts the requested name into its log line, which is how the refusal is
  // recognised here.
  for (const std::string& line : server.Logs()) logged = logged || line.find("elsewhere.test") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A handshake-only protocol: the handshake completes with it, then the
// server closes without speaking HTTP.
// A TLS connection to the test server that speaks raw bytes, for what a
// real HTTP client will not send.
class RawTlsClient {
 public:
  // Connects and completes the handshake offering `alpn` (wire format).
  RawTlsClient(uint16_t port, std::string_view alpn) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Needed because the provider from Tls() has no certificate for an empty name.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    // The handshake is tried only on a connected socket; Connected() covers both steps.
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    // SSL_set_fd leaves the socket to its caller, so freeing the SSL does not close it and the
    // destructor does so itself.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool Connected() const { return connected_; }

  std::string SelectedProtocol() const {
    const unsigned char* selected;
    unsigned int len;
    SSL_get0_alpn_selected(ssl_, &selected, &len);
    return std::string(reinterpret_cast<const char*>(selected), len);
  }

  bool Send(std::string_view bytes) {
    // True only when all the bytes were written, so a partial write counts as a failure.
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Reads until `done` holds for what arrived, the peer closes, or `limit`
  // passes; gives what arrived.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    while (!done(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // OpenSSL may already hold decrypted bytes, of which poll knows nothing. Polling with some
      // pending could wait out the limit although there is data to read.
      if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads until the peer closes; false when it kept the connection open for
  // `seconds` (the socket's receive limit).
  bool ClosedByPeer(int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (;;) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      // What the server still sends before it closes, such as its SETTINGS or an error frame, is
      // read and dropped.
      if (n > 0) continue;
      int err = SSL_get_error(ssl_, n);
      // The peer may end with a TLS close, with a reset or with a bare end of the TCP stream,
      // which OpenSSL versions report differently; all of these count as closed. Running into the
      // receive limit does not.
      return err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
             err == SSL_ERROR_SSL;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST(TlsTest, HandshakeOnlyProtocolEndsAfterTheHandshake) {
  std::vector<std::string> offered;
  std::mutex mu;
  TlsOptions tls = Tls();
  // Replaces the provider to record what the client offered. It runs on a server thread, so the
  // list needs the mutex, and it copies the names because they point into the ClientHello.
  tls.certificates = [&](const ClientHello& hello) -> Result<std::shared_ptr<const Certificate>> {
    std::lock_guard lock(mu);
    for (std::string_view p : hello.protocols) offered.emplace_back(p);
    return Pki().leaf_cert;
  };
  TestServer server([](Request&, ResponseWriter&) { ADD_FAILURE() << "no HTTP expected"; }, {}, tls);

  {
    // A length byte of 10 and the ten characters of the name. The literal is split because the 'a'
    // that follows would otherwise be read as another hex digit of the escape.
    RawTlsClient client(server.Port(), "\x0a" "acme-tls/1");
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.SelectedProtocol(), "acme-tls/1");
    // The server has to close by itself, as the client sends nothing after the handshake; a
    // request reaching the handler would fail the test as well.
    EXPECT_TRUE(client.ClosedByPeer(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(offered, std::vector<std::string>{"acme-tls/1"});
}

TEST(TlsTest, ShutdownLetsAnHttp2RequestFinish) {
  // Compared after the inner block, once the server and the helper threads are gone, to show that
  // shutdown leaves no thread behind.
  int threads_before = testing::ThreadCount();
  {
    std::latch entered(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TestServer server(
        [&](Request&, ResponseWriter& w) {
          entered.count_down();
          released.wait();
          (void)w.Write("finished");
        },
        {}, Tls());
    std::future<Reply> inflight =
        std::async(std::launch::async, [&] { return Fetch(server.Url("/"), Over(CURL_HTTP_VERSION_2TLS)); });
    // The shutdown starts only once the request is inside its handler; earlier, it might close a
    // connection that had not asked for anything yet.
    entered.wait();
    std::future<Status> shutdown = std::async(std::launch::async, [&] { return server.Stop(std::chrono::seconds(10)); });
    // Released without waiting for the shutdown to get anywhere; the reply must be whole in either
    // order.
    release.set_value();
    Reply reply = inflight.get();
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body, "finished");
    Status result = shutdown.get();
    // A stop that let everything finish within its ten seconds reports ErrServerClosed, not
    // success.
    EXPECT_TRUE(result.error().Is(ErrServerClosed)) << result.error().Message();
  }
  EXPECT_EQ(testing::ThreadCount(), threads_before);
}

}  // namespace
}  // namespace tallowmere::http

namespace tallowmere::http {
namespace {

// Everything `command` prints to standard output.
std::string Output(const std::string& command) {
  // Stays empty when the command cannot be started. The exit status is not looked at, so callers
  // judge by the text.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(TlsTest, InvalidHttp2FramesCloseTheConnectionAndTheServerGoesOn) {
  Router router;
  TestServer server(EchoRoutes(router), {}, Tls());
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The lengths are given because these literals contain zero bytes, at which a string made from a
  // plain literal would end. This one is a bare 9-byte frame header without a payload.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each length is the 9-byte frame header plus the payload: 13 with four bytes of DATA, 12 with a
  // block of three, 14 with five bytes of SETTINGS. The oversized frame is a header alone, so the
  // server has to refuse it by its announced length, without waiting for the payload.
  const std::vector<Case> cases = {
      {"no preface", "GET / HTTP/1.1\r\n\r\n"},
      {"DATA on stream 0", preface + settings + std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x00" "abcd", 13)},
      {"frame over the size limit", preface + settings + std::string("\xff\xff\xff\x01\x04\x00\x00\x00\x01", 9)},
      {"HEADERS with a broken block", preface + settings + std::string("\x00\x00\x03\x01\x05\x00\x00\x00\x01\xff\xff\xff", 12)},
      {"SETTINGS of a bad length", preface + std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05", 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsClient client(server.Port(), "\x02" "h2");
    // The handshake itself is valid, so the close that follows is caused by the bytes sent.
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(client.ClosedByPeer(10));
  }
  // A new connection, to show that the broken ones harmed nothing but themselves.
  Reply after = Fetch(server.Url("/file"), Over(CURL_HTTP_VERSION_2TLS));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.version, CURL_HTTP_VERSION_2_0);
}

// Other HTTP/2 implementations than the one the other tests use.
TEST(TlsTest, OutsideHttp2ClientsAgree) {
  // Both programs have to be installed, otherwise the test is skipped.
  SKIP_WITHOUT("curl");
  SKIP_WITHOUT("h2load");
  Router router;
  TestServer server(EchoRoutes(router), {}, Tls());
  std::string url = server.Url("/file");

  std::string curl = Output("curl -sS --http2 --cacert " + Pki().ca_file + " -o /dev/null -w '%{http_version} %{http_code}' " +
                            url);
  // The two fields of the -w format: the HTTP version, then the status.
  EXPECT_EQ(curl, "2 200");

  // 400 requests over 4 connections with up to 8 streams at a time on each. Output reads standard
  // output alone, so standard error is joined to it.
  std::string load = Output("h2load -n 400 -c 4 -m 8 " + url + " 2>&1");
  EXPECT_NE(load.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << load;
  EXPECT_NE(load.find("Application protocol: h2"), std::string::npos) << load;
}

}  // namespace
}  // namespace tallowmere::http

namespace tallowmere::http {
namespace {

using namespace std::chrono_literals;

using testutil::H2Frame;

// Frame types in the first line, flags in the second; these are separate sets of numbers, so 1 and
// 4 appear in both.
constexpr uint8_t kHeaders = 1, kRstStream = 3, kSettings = 4;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HPACK: the method (static entry 2 GET, 3 POST), ":path /", ":scheme https"
// and ":authority x".
std::string RequestBlock(bool post) { return std::string{post ? '\x83' : '\x82', '\x84', '\x87', '\x01', '\x01', 'x'}; }

// The streams that RST_STREAM frames in `bytes` name.
std::vector<uint32_t> ResetStreams(const std::string& bytes) {
  std::vector<uint32_t> out;
  // Goes from frame to frame and stops when less than a 9-byte header is left. The stream number
  // is in the header, so a reset counts even if its payload has not arrived yet.
  for (size_t at = 0; at + 9 <= bytes.size();) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    // Three length bytes, highest first; the length does not include the header, so a payload of 4
    // moves `at` on by 13.
    uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    // The top bit of the stream number is reserved and masked out.
    if (byte(3) == kRstStream) out.push_back((byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8));
    at += 9 + length;
  }
  return out;
}

TEST(TlsTest, Http2StreamsThatNeverGetWindowAreResetAfterTheStallLimit) {
  ServerOptions options;
  options.write_stall_timeout = 300ms;
  TestServer server([](Request&, ResponseWriter& w) { (void)w.Write(std::string(1000, 'x')); }, options, Tls());
  RawTlsClient client(server.Port(), "\x02" "h2");
  ASSERT_TRUE(client.Connected());
  std::string no_window("\x00\x04\x00\x00\x00\x00", 6);  // SETTINGS_INITIAL_WINDOW_SIZE 0
  // The settings come before the requests, so the streams start with a window of zero and their
  // 1000 bytes cannot be sent.
  std::string bytes = kPreface + H2Frame(kSettings, 0, 0, no_window);
  for (uint32_t id : {1, 3, 5}) bytes += H2Frame(kHeaders, kEndStream | kEndHeaders, id, RequestBlock(false));
  ASSERT_TRUE(client.Send(bytes));
  // The predicate sees everything received so far, not the last piece, so resets that arrive in
  // separate reads add up. Ten seconds leave ample room over the limit of 300 ms.
  std::string got = client.ReadUntil([](const std::string& b) { return ResetStreams(b).size() >= 3; }, 10s);
  EXPECT_EQ(ResetStreams(got), (std::vector<uint32_t>{1, 3, 5}));
}

TEST(TlsTest, Http2BodiesThatNeverEndHoldNoHandlerThread) {
  ServerOptions options;
  // Few enough that two stuck requests would leave no thread for the one that checks the server.
  options.max_handler_threads = 2;
  TestServer server(
      [](Request& r, ResponseWriter& w) {
        auto body = ReadAll(r.Body(), 1 << 20);
        (void)w.Write(body ? "read" : "failed");
      },
      options, Tls());
  RawTlsClient client(server.Port(), "\x02" "h2");
  ASSERT_TRUE(client.Connected());
  std::string bytes = kPreface + H2Frame(kSettings, 0, 0, "");
  // Twenty streams, with the odd numbers 1 to 39. kEndStream is left out, so each announces a body
  // that never comes.
  for (uint32_t id = 1; id < 40; id += 2) bytes += H2Frame(kHeaders, kEndHeaders, id, RequestBlock(true));
  ASSERT_TRUE(client.Send(bytes));
  // Gives the server time to take up the streams before the check; sooner, the check might pass
  // simply by being first.
  std::this_thread::sleep_for(200ms);
  FetchOptions quickly = Over(CURL_HTTP_VERSION_2TLS);
  quickly.timeout = 3s;
  Reply health = Fetch(server.Url("/healthz"), quickly);
  EXPECT_EQ(health.status, 200);
  // The handler ignores the path. This request has an empty body that does end, so ReadAll
  // succeeds at once when a thread is free.
  EXPECT_EQ(health.body, "read");
}

// A client that gives its streams no window makes the server queue what
// the handlers write; the queue has a budget per connection and in all.
TEST(TlsTest, Http2ResponseBytesQueuedWithoutWindowAreBounded) {
  struct Case {
    const char* name;
    size_t per_connection;
    size_t total;
    int connections;
  };
  // One budget is 64 KiB and the other 1 GiB in each case, so only the small one can stop the
  // handlers. The total is tested with two connections, as it has to add up across them.
  for (const Case& c : {Case{"per connection", 64 << 10, 1 << 30, 1}, Case{"in all", 1 << 30, 64 << 10, 2}}) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_queued_response_bytes_per_connection = c.per_connection;
    options.max_queued_response_bytes = c.total;
    // Declared before the server, whose handlers write to it until the server is gone.
    std::atomic<size_t> accepted{0};
    TestServer server([&](Request&, ResponseWriter& w) {
      std::string piece(16 << 10, 'x');
      // Unhindered, a handler would write 64 pieces of 16 KiB, so the ten of them would reach 10
      // MiB. The count includes only pieces that Write accepted.
      for (int i = 0; i < 64 && w.Write(piece); ++i) accepted += piece.size();
    }, options, Tls());
    // Declared after the server and so destroyed first, which closes the connections before the
    // server goes.
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    std::string no_window("\x00\x04\x00\x00\x00\x00", 6);
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<RawTlsClient>(server.Port(), "\x02" "h2"));
      std::string bytes = kPreface + H2Frame(kSettings, 0, 0, no_window);
      // Ten streams in all: one connection uses the numbers 1 to 19, two connections use 1 to 9
      // each.
      for (uint32_t id = 1; id < uint32_t(1 + 2 * 10 / c.connections); id += 2) {
        bytes += H2Frame(kHeaders, kEndStream | kEndHeaders, id, RequestBlock(false));
      }
      ASSERT_TRUE(clients.back()->Send(bytes));
    }
    // Until the handlers stop getting their bytes taken.
    for (size_t seen = SIZE_MAX; seen != accepted.load();) {
      // Two equal counts 300 ms apart mean that the handlers have stopped. SIZE_MAX cannot equal
      // the first count, so at least one wait takes place.
      seen = accepted.load();
      std::this_thread::sleep_for(300ms);
    }
    // Ten handlers of one 16 KiB write each may pass the budget together.
    EXPECT_LE(accepted.load(), (64u << 10) + 10 * (16u << 10));
    // The lower bound shows that the budget was filled; without it, requests that never reached a
    // handler would pass too. Together the bounds are 64 KiB and 224 KiB.
    EXPECT_GE(accepted.load(), 64u << 10);
  }
}

// Plain files go out from the event loop (sendfile on HTTP/1.1, read as the
// window opens on HTTP/2): readers that never read hold no handler thread,
// and work that needs one still gets it.
TEST(TlsTest, FileReadersThatNeverReadHoldNoHandlerThread) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);  // as the executable: sendfile to a closed socket
  testutil::TempDir dir;
  testutil::WriteFile(dir / "big.bin", std::string(16 << 20, 'f'));
  testing::FileContent file((dir / "big.bin").string());
  ServerOptions options;
  // Two threads and none reserved: if the four readers held threads, /work would find none left.
  options.max_handler_threads = 2;
  options.reserved_handler_threads = 0;
  // Only /work is wrapped in Blocking and needs a handler thread; the file is served by the outer
  // handler directly.
  Handler work = Blocking([](Request&, ResponseWriter& w) { (void)w.Write("worked"); });
  Handler handler = [&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/work") return work(r, w);
    ServeContent(r, w, "big.bin", std::chrono::system_clock::now(), file, "\"e\"");
  };
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    TestServer server(handler, options, h2 ? std::optional(Tls()) : std::nullopt);
    std::vector<std::unique_ptr<testing::RawConnection>> readers;
    std::unique_ptr<RawTlsClient> client;
    if (h2) {
      client = std::make_unique<RawTlsClient>(server.Port(), "\x02" "h2");
      // A window of zero is the HTTP/2 form of not reading: the server may not send any of the
      // file's bytes.
      std::string bytes = kPreface + H2Frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
      // Four streams, 1, 3, 5 and 7, to match the four HTTP/1.1 connections. Their path "/" is not
      // /work, so they get the file.
      for (uint32_t id = 1; id < 9; id += 2) bytes += H2Frame(kHeaders, kEndStream | kEndHeaders, id, RequestBlock(false));
      ASSERT_TRUE(client->Send(bytes));
    } else {
      for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<testing::RawConnection>(server.Port()));
        readers.back()->Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
      }
    }
    // Lets the readers settle first, so that /work meets a server that is already busy with them.
    std::this_thread::sleep_for(300ms);
    FetchOptions quickly = Over(h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Turns a request that waits for a thread into a failure rather than a hang.
    quickly.timeout = 3s;
    Reply reply = Fetch(server.Url("/work"), quickly);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "worked");
  }
  ::signal(SIGPIPE, previous);
}

TEST(TlsTest, HandlerThreadsIdleAfterABurstEndDownToTheKeptStandbys) {
  constexpr int kBurst = 12;
  constexpr int kKept = 2;
  ServerOptions options;
  options.kept_standby_threads = kKept;
  options.standby_idle_timeout = 50ms;
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    // Counts down to zero only when all twelve requests are inside their handlers at once, so the
    // burst really needs twelve threads.
    std::latch entered(kBurst);
    // A promise can be set once, so each round makes its own; the handlers wait on the shared
    // future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Handler hold = Blocking([&](Request&, ResponseWriter& w) {
      entered.count_down();
      released.wait();
      (void)w.Write("held");
    });
    Handler handler = [&](Request& r, ResponseWriter& w) {
      if (r.Path() == "/hold") return hold(r, w);
      (void)w.Write("quick");
    };
    TestServer server(handler, options, h2 ? std::optional(Tls()) : std::nullopt);
    const FetchOptions over = Over(h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    ASSERT_EQ(Fetch(server.Url("/quick"), over).body, "quick");  // the loops run
    // Taken after a first request, so that threads the server starts on demand for its loops are
    // in the baseline and not mistaken for leftovers.
    const int idle = testing::ThreadCount();
    std::vector<std::future<Reply>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::async(std::launch::async, [&] { return Fetch(server.Url("/hold"), over); }));
    }
    entered.wait();
    release.set_value();
    for (auto& reply : burst) EXPECT_EQ(reply.get().body, "held");
    // Polled, because the threads end some time after the replies: the standbys once their 50 ms
    // are over, the clients' own as they finish. At most two more than before may remain.
    EXPECT_TRUE(testutil::Eventually([&] { return testing::ThreadCount() <= idle + kKept; }))
        << testing::ThreadCount() << " threads, " << idle << " before the burst";
    // The server must still serve blocking work after its spare threads have ended. The latch and
    // the promise are already done, so this handler returns at once.
    EXPECT_EQ(Fetch(server.Url("/hold"), over).body, "held");
  }
}

TEST(TlsTest, StandbysEndingMeanwhileLoseNoRequest) {
  ServerOptions options;
  // With none kept and an idle limit of 1 ms, threads end all the time, which makes a request
  // handed to a thread that is just ending likely.
  options.kept_standby_threads = 0;
  options.standby_idle_timeout = 1ms;  // a standby ends as a loop may want it
  TestServer server(Blocking([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }), options);
  FetchOptions bounded;
  // A lost request would never be answered; the limit turns it into a short count.
  bounded.timeout = 10s;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      int answered = 0;
      // A client stops at its first wrong or missing answer, so its result tells how far it got.
      while (answered < 100 && Fetch(server.Url("/"), bounded).body == "ok") {
        // Pauses of 0 to 1000 microseconds in steps of 250, around the idle limit. With c = 0 the
        // first is 250 * (1 % 5) = 250; `c` shifts the pattern so that the clients do not move in
        // step.
        std::this_thread::sleep_for(std::chrono::microseconds(250 * ((++answered + c) % 5)));
      }
      return answered;
    }));
  }
  for (auto& answered : clients) EXPECT_EQ(answered.get(), 100);
}

}  // namespace
}  // namespace tallowmere::http
