/*
 * Checks the connect routes on a server with a fixed network, a real identity and a publisher
 * whose directory address can be chosen. SetUp signs in an owner, an administrator and a plain
 * member, then points the publisher at a free local port, so publishing fails until a test starts
 * a directory and calls UsePublisher again. Signatures are verified by the openssl program and not
 * by the server's own code. Tests that depend on an outside program name it in SKIP_WITHOUT.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "httpapi/accounts_fixture.h"
#include "identity/directory.h"
#include "identity/identity.h"
#include "kernel/base64.h"
#include "settings/settings.h"
#include "testutil/http_client.h"
#include "testutil/loopback_server.h"

namespace tallowmere::httpapi {
namespace {

using testing::Expected;
using testing::Received;

class FixedNetwork final : public Network {
 public:
  std::string EffectiveMode() const override { return "http"; }
  std::string EffectivePublicURL() const override { return ""; }
  std::vector<std::string> AppAddresses() const override { return {"http://192.168.1.20", "http://nas.local"}; }
};

class ConnectApiTest : public testing::AccountsApiTest {
 protected:
  void SetUp() override {
    // The tokens are made before UsePublisher replaces server_ and stay valid afterwards, so a
    // test may swap the server without signing in again.
    owner_ = SignIn(AddUser({.username = "owner", .roles = {"admin"}, .is_owner = true}).username);
    helper_ = SignIn(AddUser({.username = "helper", .roles = {"admin"}}).username);
    member_ = SignIn(AddUser({.username = "member"}).username);
    UsePublisher(true, "http://127.0.0.1:" + std::to_string(testutil::FreePort()));
  }

  void UsePublisher(bool with_publisher, std::string directory_url) {
    directory_ = {.id = &id_, .db = db_.pool.get(), .base_url = directory_url};
    server_ = MakeServer([&](Deps& deps) {
      // The extra slash exercises the trimming in ConnectView; connect_url must still have a
      // single slash before "c/".
      deps.config.apps.directory_url = directory_url + "/";
      deps.identity = &id_;
      deps.directory = with_publisher ? &directory_ : nullptr;
      deps.network = &network_;
    });
  }

  Received Put(std::string_view token, std::string body) {
    return Serve(WithBearer(testing::Call("PUT", "/api/v1/admin/connect"), token).Body(std::move(body)));
  }

  identity::Identity id_ = *identity::Identity::New(ring_);
  identity::Publisher directory_;
  FixedNetwork network_;
  std::string owner_, helper_, member_;
};

// The proof as an app checks it: openssl over the label, the id and the nonce.
bool OpensslVerifies(const testutil::TempDir& dir, const std::string& public_key_b64, const std::string& message,
                     const std::string& signature_b64) {
  // The length 12 is needed because the prefix ends in a zero byte, where a plain C string would
  // stop. Prefix and decoded key together make the DER file that openssl reads.
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                          *DecodeBase64(public_key_b64);
  testutil::WriteFile(dir / "pub.der", der);
  testutil::WriteFile(dir / "message", message);
  testutil::WriteFile(dir / "sig", *DecodeBase64(signature_b64));
  const std::string d = dir.path().string();
  // openssl reports through its exit status, so 0 means verified; a file it cannot read gives
  // false just like a wrong signature.
  return std::system(fmt::format("openssl pkeyutl -verify -pubin -keyform DER -inkey {0}/pub.der -rawin -in {0}/message "
                                 "-sigfile {0}/sig >/dev/null 2>&1",
                                 d)
                         .c_str()) == 0;
}

TEST_F(ConnectApiTest, TheIdentityProvesItselfOverTheLabelledNonce) {
  SKIP_WITHOUT("openssl");
  testutil::TempDir scratch;
  for (const std::string& nonce : {std::string(16, 'n'), std::string(128, 'z')}) {
    Received r = Serve(testing::Call("GET", "/api/v1/system/identity?nonce=" + nonce));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    boost::json::object body = Json(r);
    EXPECT_EQ(Text(body["cloud_id"]), id_.CloudID());
    EXPECT_EQ(Text(body["product_name"]), "Fernholt");
    EXPECT_EQ(Text(body["version"]), "0.13.1");
    const std::string label = std::string(identity::kProofLabel);
    EXPECT_EQ(label.size(), 25u);
    EXPECT_TRUE(OpensslVerifies(scratch, Text(body["public_key"]), label + id_.CloudID() + "\n" + nonce,
                                Text(body["signature"])));
    // The signature must not verify over the bare nonce, which shows that the label and the id are
    // part of what is signed.
    EXPECT_FALSE(OpensslVerifies(scratch, Text(body["public_key"]), nonce, Text(body["signature"])));
  }
  Received bare = Serve(testing::Call("GET", "/api/v1/system/identity"));
  EXPECT_EQ(bare.status, 200);
  EXPECT_FALSE(Json(bare).contains("signature"));

  // The two line-break cases decode to 17 bytes, 10 + 1 + 6, which is inside the length bounds, so
  // the line-break rule alone refuses them.
  const Expected refused[] = {
      {"15 bytes", Serve(testing::Call("GET", "/api/v1/system/identity?nonce=" + std::string(15, 'n'))), 400,
       "bad_nonce", "The nonce must be 16 to 128 characters."},
      {"129 bytes", Serve(testing::Call("GET", "/api/v1/system/identity?nonce=" + std::string(129, 'n'))), 400,
       "bad_nonce"},
      {"a line feed", Serve(testing::Call("GET", "/api/v1/system/identity?nonce=0123456789%0Aabcdef")), 400,
       "bad_nonce"},
      {"a carriage return", Serve(testing::Call("GET", "/api/v1/system/identity?nonce=0123456789%0Dabcdef")), 400,
       "bad_nonce"},
  };
  ExpectAnswers(refused);
}

TEST_F(ConnectApiTest, EveryUserSeesHowAppsConnect) {
  Received r = Serve(WithBearer(testing::Call("GET", "/api/v1/me/connect"), member_));
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object view = Json(r);
  EXPECT_EQ(Text(view["cloud_id"]), id_.CloudID());
  EXPECT_EQ(boost::json::serialize(view["addresses"]), R"(["http://192.168.1.20","http://nas.local"])");
  EXPECT_EQ(Text(view["connect_url"]), directory_.base_url + "/c/" + id_.CloudID());
  // Nothing has been published or tried yet, so the other status fields are empty and StatusJSON
  // leaves them out.
  EXPECT_EQ(boost::json::serialize(view["directory"]), R"({"enabled":false})");
  EXPECT_EQ(Serve(testing::Call("GET", "/api/v1/me/connect")).status, 401);
}

TEST_F(ConnectApiTest, OnlyTheOwnerSwitchesAndAFailureIsReported) {
  // The member is stopped by RequireAdmin and the administrator by the owner check in the handler,
  // whose text is compared. An unknown key is an error and is not ignored.
  const Expected answers[] = {
      {"a member", Put(member_, R"({"directory":true})"), 403},
      {"an administrator", Put(helper_, R"({"directory":true})"), 403, "forbidden",
       "Only the owner can change how apps find this cloud."},
      {"another key", Put(owner_, R"({"directory":true,"x":1})"), 400, "bad_request"},
      {"not JSON", Put(owner_, "on"), 400, "bad_request"},
  };
  ExpectAnswers(answers);

  // The directory is down: the switch is stored, the answer says so.
  Received on = Put(owner_, R"({"directory":true})");
  EXPECT_EQ(on.status, 502);
  EXPECT_EQ(CodeOf(on), "directory_failed");
  EXPECT_TRUE(DetailOf(on).starts_with("The setting was saved, but the directory could not be reached: directory "
                                       "unreachable: "))
      << DetailOf(on);
  EXPECT_TRUE(DetailOf(on).ends_with(". It is retried automatically every 30 minutes."));
  EXPECT_EQ(settings::GetOr(*db_.pool, "directory.enabled", ""), "on");
  // "{}" leaves the switch at its default, false. Turning off contacts the directory too, so it
  // also ends in 502 while the setting is stored.
  Received off = Put(owner_, "{}");
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(settings::GetOr(*db_.pool, "directory.enabled", ""), "off");
  EXPECT_FALSE(settings::Get(*db_.pool, "directory.last"));
  // The two 502 answers above account for both rows; the refused requests wrote none under this
  // action.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'connect.directory_failed'"), 2);

  // With no publisher the address is not contacted: the handler answers 501 before it would call
  // SetEnabled.
  UsePublisher(false, "http://127.0.0.1:1");
  EXPECT_EQ(Put(owner_, R"({"directory":true})").status, 501);
}

TEST_F(ConnectApiTest, SwitchingOnPublishesToTheDirectory) {
  SKIP_WITHOUT("python3");
  testutil::TempDir inbox;
  testutil::LoopbackServer real;
  // The directory must be running before UsePublisher, which needs its URL. The script gets the
  // inbox path as its argument, and received.jsonl is read from there after the switch.
  ASSERT_TRUE(real.Start({"python3", std::string(std::getenv("TALLOWMERE_SOURCE_DIR")) +
                                         "/src/identity/testdata/directory.py",
                          inbox.path().string()}))
      << real.Log();
  UsePublisher(true, real.URL());
  Received on = Put(owner_, R"({"directory":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  boost::json::object directory = Json(on)["directory"].as_object();
  EXPECT_EQ(directory["enabled"], true);
  EXPECT_EQ(boost::json::serialize(directory["published"]), R"(["http://192.168.1.20","http://nas.local"])");
  EXPECT_TRUE(directory.contains("last_published"));
  EXPECT_NE(testutil::ReadFile(inbox / "received.jsonl").find("\"verified\": true"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'connect.directory_changed'"), 1);
}

}  // namespace
}  // namespace tallowmere::httpapi
