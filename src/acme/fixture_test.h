// What the ACME tests share: our two listeners on loopback (plain for
// HTTP-01, TLS for TLS-ALPN-01 and the served certificate), a manager with
// short waits, and the log lines it wrote.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "acme/acme.h"
#include "http/server.h"
#include "kernel/io.h"
#include "log/log.h"
#include "testutil/http_client.h"
#include "testutil/testutil.h"

namespace tallowmere::acme::testing {

using namespace std::chrono_literals;

inline constexpr const char* kDomain = "files.test.example";

// The JSON lines of a logger.
class LogLines {
 public:
  log::Logger Logger() { return log::New(out_, "debug", "json"); }
  std::vector<boost::json::object> With(std::string_view msg) const {
    std::vector<boost::json::object> lines;
    const std::string text = out_.str();
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      boost::system::error_code ec;
      boost::json::value line = boost::json::parse(std::string_view(text).substr(start, end - start), ec);
      if (!ec && line.is_object() && line.as_object().if_contains("msg") &&
          line.as_object().at("msg").as_string() == msg) {
        lines.push_back(line.as_object());
      }
    }
    return lines;
  }
  // The n-th line (from 1) with `msg`, once it was written within `timeout`.
  std::optional<boost::json::object> WaitFor(std::string_view msg, size_t n = 1,
                                             std::chrono::milliseconds timeout = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto lines = With(msg);
      if (lines.size() >= n) return lines[n - 1];
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string Text() const { return out_.str(); }

 private:
  StringWriter out_;
};

inline std::string Attr(const boost::json::object& line, std::string_view key) {
  const boost::json::value* value = line.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Our listeners are bound before anything else, on ports of their own, and
// hand every handshake and request to the manager of the moment.
class AcmeTest : public ::testing::Test {
 protected:
  AcmeTest() {
    plain_.emplace([this](http::Request& req, http::ResponseWriter& w) {
      auto manager = Current();
      auto not_found = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(404); };
      if (!manager) return not_found(req, w);
      manager->HTTPHandler(not_found)(req, w);
    });
    tls_.emplace([](http::Request& req, http::ResponseWriter& w) { (void)w.Write(req.Path()); });
    http::TlsOptions tls;
    tls.certificates = [this](const http::ClientHello& hello) -> Result<std::shared_ptr<const http::Certificate>> {
      auto manager = Current();
      if (!manager) return Fail(Error::Msg("no manager"));
      return manager->Certificate(hello);
    };
    tls.handshake_only_protocols = {"acme-tls/1"};
    EXPECT_TRUE(plain_->Listen("127.0.0.1:0"));
    EXPECT_TRUE(tls_->ListenTls("127.0.0.1:0", std::move(tls)));
    http_port_ = PortOf(*plain_);
    tls_port_ = PortOf(*tls_);
    serving_plain_ = std::thread([this] { (void)plain_->Serve(); });
    serving_tls_ = std::thread([this] { (void)tls_->Serve(); });
  }

  ~AcmeTest() override {
    plain_->Close();
    tls_->Close();
    serving_plain_.join();
    serving_tls_.join();
    StopManager();
  }

  Options BaseOptions() {
    return Options{.domain = kDomain,
                   .cache_dir = dir_ / "acme",
                   .email = "ops@test.example",
                   .request_timeout = 5s,
                   .poll_interval = 100ms,
                   .poll_limit = 20s,
                   .first_retry = 200ms,
                   .max_retry = 2s,
                   .min_order_interval = 0ms};
  }

  // Replaces the manager behind our listeners.
  void StartManager(Options options) {
    StopManager();
    auto started = Manager::Start(std::move(options), logs_.Logger());
    ASSERT_TRUE(started) << started.error().Message();
    std::lock_guard lock(mu_);
    manager_ = *started;
  }

  // Ends the manager once no handshake holds it any more.
  void StopManager() {
    std::lock_guard lock(mu_);
    manager_.reset();
  }

  std::shared_ptr<Manager> Current() {
    std::lock_guard lock(mu_);
    return manager_;
  }

  // An HTTPS request for `name` to our TLS listener, trusting `ca_file` only.
  testutil::Reply FetchTls(const std::string& name, const std::string& ca_file) {
    return testutil::Fetch(fmt::format("https://{}:{}/hello", name, tls_port_),
                           {.ca_file = ca_file, .resolve = fmt::format("{}:{}:127.0.0.1", name, tls_port_),
                            .timeout = 5s});
  }

  testutil::TempDir dir_;
  LogLines logs_;
  uint16_t http_port_ = 0;
  uint16_t tls_port_ = 0;

 private:
  static uint16_t PortOf(const http::Server& server) {
    const std::string address = server.LocalAddress();
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  std::mutex mu_;
  std::shared_ptr<Manager> manager_;
  std::optional<http::Server> plain_;
  std::optional<http::Server> tls_;
  std::thread serving_plain_;
  std::thread serving_tls_;
};

}  // namespace tallowmere::acme::testing
