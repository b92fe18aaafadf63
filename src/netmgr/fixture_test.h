// What the listener tests share: the test client and free ports, the
// manager's log lines, a manager running on its own thread, and a fixture
// with a migrated database, a key ring and the data folder.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/test_fixture.h"
#include "kernel/io.h"
#include "log/log.h"
#include "netmgr/netmgr.h"
#include "testutil/http_client.h"

namespace tallowmere::netmgr::testing {

using testutil::CanBind;
using testutil::Fetch;
using testutil::FetchOptions;
using testutil::FreePort;
using testutil::Reply;
using testutil::SpareLoopbackAddress;


// The protocol that a TLS handshake offering only `alpn` settles on, or the
// handshake's error.
std::string NegotiatedProtocol(const std::string& ip, uint16_t port, const std::string& server_name,
                               const std::string& alpn);

// The JSON lines of a logger writing at debug level.
class LogLines {
 public:
  log::Logger Logger() { return log::New(out_, "debug", "json"); }
  std::vector<boost::json::object> All() const;
  std::vector<boost::json::object> With(std::string_view msg) const;
  // The n-th line (from 1) with `msg`, once it was written within `timeout`.
  std::optional<boost::json::object> WaitFor(std::string_view msg, size_t n = 1,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  StringWriter out_;
};

// A text attribute of a log line, "" when missing.
std::string Attr(const boost::json::object& line, std::string_view key);

// Runs the manager on its own thread until Stop.
class Running {
 public:
  Running(Manager& manager, http::Handler handler);
  ~Running();
  // Fires the stop token and waits for Run to return.
  Status Stop();
  std::chrono::steady_clock::duration StopTook() const { return stop_took_; }

 private:
  std::stop_source stop_;
  Status result_;
  std::thread thread_;
  std::chrono::steady_clock::duration stop_took_{};
};

// Answers with the path, whether TLS carried the request, and its protocol.
inline void Echo(http::Request& req, http::ResponseWriter& w) {
  (void)w.Write(fmt::format("{} {} {}", req.Path(), req.Tls() ? "tls" : "plain", req.Proto()));
}

inline std::string Address(const std::string& ip, uint16_t port) { return fmt::format("{}:{}", ip, port); }

inline netcfg::Settings Plain(uint16_t port) { return {.mode = "http", .http_listen = Address("127.0.0.1", port)}; }

inline netcfg::Settings Local(uint16_t http, uint16_t https) {
  return {
      .mode = "https-local", .http_listen = Address("127.0.0.1", http), .https_listen = Address("127.0.0.1", https)};
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    cfg_.data_dir = db_.dir.path().string();
    cfg_.listen = "127.0.0.1:0";
  }

  std::unique_ptr<Manager> MustNew(const keys::Ring* ring) {
    auto manager = Manager::New(*db_.pool, ring, logs_.Logger(), "Fernholt", cfg_);
    if (!manager) {
      ADD_FAILURE() << manager.error().Message();
      return nullptr;
    }
    (*manager)->OnChange = [this](const netcfg::Effective& eff) {
      std::lock_guard lock(mu_);
      changes_.push_back(eff);
    };
    (*manager)->ErrorLog = logs_.Logger();
    return std::move(*manager);
  }
  std::unique_ptr<Manager> MustNew() { return MustNew(&ring_); }

  void MustSave(const netcfg::Settings& settings) {
    Status saved = netcfg::Save(*db_.pool, settings);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // An address of the n-th "listening" line.
  std::string ListeningAt(size_t n, std::string_view key = "http",
                          std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto line = logs_.WaitFor("listening", n, wait);
    return line ? Attr(*line, key) : "<not listening>";
  }

  std::vector<netcfg::Effective> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  db::testing::MigratedDb db_;
  keys::Ring ring_ = keys::Generate(db_.dir.path()).value();
  config::Config cfg_ = config::Default();
  LogLines logs_;
  std::mutex mu_;
  std::vector<netcfg::Effective> changes_;
};

}  // namespace tallowmere::netmgr::testing
