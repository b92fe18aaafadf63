// A release folder served over loopback for the update tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ids/ids.h"
#include "kernel/base64.h"
#include "testutil/loopback_server.h"
#include "testutil/testutil.h"
#include "update/update.h"

namespace tallowmere::update::testing {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

inline std::string Hex(std::string_view raw) {
  std::string out;
  // The unsigned type matters: a negative char would be formatted with a minus sign instead of two
  // hex digits.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Builds a manifest whose hash and size fit `asset`. `extra` is pasted as raw JSON after the
// published date, so it must start with its own comma, as in `,"notes":"fixes"`. Doubled braces
// are format's escape for a single one.
inline std::string ManifestFor(std::string_view version, const std::string& asset_url, const std::string& asset,
                               std::string_view extra = "") {
  return fmt::format(R"({{"version":"{}","channel":"stable","published":"2026-12-01"{},"assets":{{"{}":)"
                     R"({{"url":"{}","sha256":"{}","size":{}}}}}}})",
                     version, extra, kPlatform, asset_url, Hex(ids::Sha256(asset)), asset.size());
}

// A release folder served over loopback, signed with a key made here.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves this function alone, so a derived SetUp must test IsSkipped before it goes on.
    SKIP_WITHOUT("python3");
    pair_ = *Keygen();
    fs::create_directories(site_.path());
    ASSERT_TRUE(server_.ServeFolder(site_.path())) << server_.Log();
  }

  // Writes the manifest, its signature and the asset "asset.bin".
  void Publish(const std::string& manifest, const std::string& asset = "", std::string signature = "") {
    WriteFile(site_ / "manifest.json", manifest);
    // An empty signature asks for a genuine one, with a trailing newline that the service has to
    // trim. An asset left out is served as an empty file, which is enough for tests that stop at
    // Check.
    if (signature.empty()) signature = *Sign(pair_.private_key, manifest) + "\n";
    WriteFile(site_ / "manifest.json.sig", signature);
    WriteFile(site_ / "asset.bin", asset);
  }
  std::string AssetURL() const { return server_.URL() + "/asset.bin"; }

  // The empty channel makes New choose "stable", which is the channel ManifestFor writes.
  std::unique_ptr<Service> NewService(std::string version = "0.13.1", std::string instance = "0123456789abcdef") {
    auto service = Service::New({.manifest_url = server_.URL() + "/manifest.json",
                                 .channel = "",
                                 .public_key = pair_.public_key,
                                 .data_dir = data_.path(),
                                 .version = std::move(version),
                                 .instance_id = std::move(instance),
                                 .client = std::nullopt,
                                 .now = {}});
    // ASSERT_TRUE needs a function returning void, so a failure is recorded here and the function
    // goes on.
    EXPECT_TRUE(service) << service.error().Message();
    return std::move(*service);
  }

  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> names;
    // The iterator throws on a missing folder, and before the first download there may be none.
    if (!fs::exists(data_ / "updates")) return names;
    for (const auto& entry : fs::directory_iterator(data_ / "updates")) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  KeyPair pair_;
  testutil::TempDir site_, data_;
  testutil::LoopbackServer server_;
};

}  // namespace tallowmere::update::testing
