/*
 * Runs the release command through the program's normal entry and checks its signatures with both
 * openssl and update::Verify. The fixture makes a fresh key pair with keygen before each test,
 * takes both keys from the printed text and stores the private one in a file for the signing
 * commands. `out_` holds the output of the latest command, so a test must look at it before
 * running another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "cmd/test_fixture.h"
#include "kernel/base64.h"
#include "testutil/testutil.h"
#include "update/update.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

// Compared as a whole with the error text, so a change to the command's usage must be repeated
// here.
const std::string kUsage =
    "usage: release keygen | release sign -key-file FILE -manifest FILE | release sign-file -key-file FILE -file FILE";
// Two assets give the "2 asset(s)" expected below. The extra field and the space in its list would
// be easily lost if the manifest were written anew, so they help show that the raw bytes are
// signed.
const std::string kManifest =
    R"({"version":"0.14.0","channel":"stable","assets":{"linux/amd64":{"url":"https://example.test/a","sha256":"00","size":1},)"
    R"("linux/arm64":{"url":"https://example.test/b","sha256":"11","size":1}},"extra":[1, 2]})";

class ReleaseCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // openssl is the independent judge of the signatures; without it the tests are skipped.
    SKIP_WITHOUT("openssl");
    ASSERT_TRUE(RunCapturing({"release", "keygen"}, out_));
    std::smatch m;
    // The patterns fix the key sizes: 43 base64 characters and one '=' are 32 bytes, 86 and two
    // '=' are 64 bytes.
    const std::regex keygen(
        "^public key [^\n]*public_key[^\n]*\n([A-Za-z0-9+/]{43}=)\n\n"
        "private key \\(store ONLY in the CI secret UPDATE_SIGNING_KEY; never commit\\):\n([A-Za-z0-9+/]{86}==)\n$");
    ASSERT_TRUE(std::regex_match(out_, m, keygen)) << out_;
    // The match refers into `out_`, so the keys are copied before another command changes that
    // string.
    public_key_ = m[1];
    private_key_ = m[2];
    // Written as an editor on another system leaves it.
    testutil::WriteFile(key_file_, private_key_ + "\r\n");
  }

  Status Release(const Args& args) { return RunCapturing(args, out_); }

  // Whether openssl accepts "<file>.sig" as the key's signature of `file`.
  bool OpensslVerifies(const fs::path& file) {
    // An Ed25519 SubjectPublicKeyInfo is a fixed prefix and the 32 key bytes.
    const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                            DecodeBase64(public_key_).value();
    testutil::WriteFile(dir_.path() / "public.der", der);
    const std::string text = testutil::ReadFile(file.string() + ".sig");
    // A signature of 64 bytes is 88 base64 characters, and the newline makes 89.
    EXPECT_EQ(text.size(), 89u);
    EXPECT_TRUE(text.ends_with("\n"));
    // openssl expects the raw signature, so the newline is cut and the rest decoded. Text that
    // does not decode becomes an empty file, which fails the verification.
    testutil::WriteFile(dir_.path() / "sig.bin", DecodeBase64(text.substr(0, text.size() - 1)).value_or(""));
    const std::string command = fmt::format(
        "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey '{}' -in '{}' -sigfile '{}' > /dev/null 2>&1",
        (dir_.path() / "public.der").string(), file.string(), (dir_.path() / "sig.bin").string());
    // openssl exits with zero only for a signature that verifies; its output is discarded.
    return std::system(command.c_str()) == 0;
  }

  // The placeholder makes an unexpected success show up as a readable mismatch in comparisons.
  static std::string ErrorOf(const Status& s) { return s ? "<no error>" : s.error().Message(); }

  // Declared before the paths because members are initialised in this order and the paths are
  // built from it.
  testutil::TempDir dir_;
  fs::path key_file_ = dir_.path() / "signing.key";
  fs::path manifest_ = dir_.path() / "manifest.json";
  std::string public_key_, private_key_, out_;
};

TEST_F(ReleaseCommandTest, KeygenMakesAPairThatSignsAndVerifies) {
  // The private key's 64 bytes end with the public key, from byte 32 on.
  EXPECT_EQ(DecodeBase64(private_key_).value().substr(32), DecodeBase64(public_key_).value());
  const std::string signature = update::Sign(private_key_, "data").value();
  EXPECT_TRUE(update::Verify(public_key_, "data", signature));
  // keygen has no -out flag, so the attempt to name a file must be refused.
  EXPECT_FALSE(RunCapturing({"release", "keygen", "-out", "x"}, out_));
}

TEST_F(ReleaseCommandTest, SignWritesTheManifestSignature) {
  testutil::WriteFile(manifest_, kManifest);
  // The command in the message runs only if the first one failed, to fetch its error.
  ASSERT_TRUE(Release({"release", "sign", "-key-file", key_file_.string(), "-manifest", manifest_.string()}))
      << ErrorOf(Release({"release", "sign", "-key-file", key_file_.string(), "-manifest", manifest_.string()}));
  EXPECT_EQ(out_, fmt::format("signed {0} (version 0.14.0, 2 asset(s)) -> {0}.sig\n", manifest_.string()));
  EXPECT_EQ(testutil::ModeOf(manifest_.string() + ".sig") & 0777, 0644u);
  EXPECT_TRUE(OpensslVerifies(manifest_));
  // The update service reads the file as it is.
  EXPECT_TRUE(update::Verify(public_key_, kManifest, testutil::ReadFile(manifest_.string() + ".sig")));
}

TEST_F(ReleaseCommandTest, SignFileSignsAnyBytes) {
  const fs::path file = dir_.path() / "tallowmere-0.14.0";
  // The explicit length of 12 is needed because the text begins with a zero byte, where a plain
  // literal would end.
  testutil::WriteFile(file, std::string("\0\x01\xff binary\r\n", 12));
  ASSERT_TRUE(Release({"release", "sign-file", "-key-file", key_file_.string(), "-file", file.string()}));
  EXPECT_EQ(out_, fmt::format("signed {0} -> {0}.sig\n", file.string()));
  EXPECT_TRUE(OpensslVerifies(file));
}

TEST_F(ReleaseCommandTest, TheKeyMayComeFromTheEnvironment) {
  // Without -key-file the variable supplies the key.
  ScopedEnv key("UPDATE_SIGNING_KEY", private_key_);
  testutil::WriteFile(manifest_, kManifest);
  ASSERT_TRUE(Release({"release", "sign", "-manifest", manifest_.string()}));
  EXPECT_TRUE(OpensslVerifies(manifest_));
}

TEST_F(ReleaseCommandTest, RefusalsWriteNoSignature) {
  // Emptied so that a key in the tester's own environment cannot make the keyless cases succeed.
  ScopedEnv no_key("UPDATE_SIGNING_KEY", "");
  const fs::path bad_key = dir_.path() / "bad.key";
  // Valid base64, but of 32 bytes where a private key has 64, so it gets past the trimming and is
  // refused when signing.
  testutil::WriteFile(bad_key, EncodeBase64(std::string(32, 'k')) + "\r\n");
  const fs::path blank_key = dir_.path() / "blank.key";
  // Trims to nothing, so it must be reported as no key at all.
  testutil::WriteFile(blank_key, " \r\n");
  const fs::path file = dir_.path() / "file.bin";
  testutil::WriteFile(file, "data");
  const std::string key = key_file_.string(), m = manifest_.string();
  struct Case {
    const char* name;
    std::string manifest;  // empty: none written
    Args args;
    std::string error;
  } cases[] = {
      {"no word", kManifest, {"release"}, kUsage},
      {"other word", kManifest, {"release", "publish"}, kUsage},
      {"sign without key", kManifest, {"release", "sign", "-manifest", m},
       "no private key: pass -key-file or set UPDATE_SIGNING_KEY"},
      {"blank key file", kManifest, {"release", "sign", "-key-file", blank_key.string(), "-manifest", m},
       "no private key: pass -key-file or set UPDATE_SIGNING_KEY"},
      {"key of 32 bytes", kManifest, {"release", "sign", "-key-file", bad_key.string(), "-manifest", m},
       "update: bad private key"},
      {"no assets", R"({"version":"0.14.0","assets":{}})", {"release", "sign", "-key-file", key, "-manifest", m},
       "manifest is not valid: version and assets are required"},
      {"no version", R"({"assets":{"linux/amd64":{"url":"u","sha256":"s"}}})",
       {"release", "sign", "-key-file", key, "-manifest", m},
       "manifest is not valid: version and assets are required"},
      {"not JSON", "version: 1", {"release", "sign", "-key-file", key, "-manifest", m},
       "manifest is not valid: version and assets are required"},
      {"missing manifest", "", {"release", "sign", "-key-file", key, "-manifest", m},
       "read " + m + ": No such file or directory"},
      {"missing key file", kManifest, {"release", "sign", "-key-file", key + ".gone", "-manifest", m},
       "read " + key + ".gone: No such file or directory"},
      {"sign-file without key", kManifest, {"release", "sign-file", "-file", file.string()}, kUsage},
      {"sign-file without file", kManifest, {"release", "sign-file", "-key-file", key}, kUsage},
      {"sign-file bad key", kManifest, {"release", "sign-file", "-key-file", bad_key.string(), "-file", file.string()},
       "update: bad private key"},
  };
  for (const Case& c : cases) {
    // Removes what the previous case wrote; otherwise the case of the missing manifest would find
    // one.
    fs::remove(manifest_);
    if (!c.manifest.empty()) testutil::WriteFile(manifest_, c.manifest);
    EXPECT_EQ(ErrorOf(Release(c.args)), c.error) << c.name;
    // Both possible targets are checked after every case, whichever command it ran.
    EXPECT_FALSE(fs::exists(manifest_.string() + ".sig")) << c.name;
    EXPECT_FALSE(fs::exists(file.string() + ".sig")) << c.name;
  }
  // The last case left a valid manifest and the key is good, so only the unknown flag can be the
  // cause of the failure.
  Status unknown_flag = Release({"release", "sign", "-key-file", key, "-manifest", m, "-force"});
  ASSERT_FALSE(unknown_flag);
  // Checked by kind and not by text, unlike the cases above.
  EXPECT_TRUE(unknown_flag.error().Is(ErrFlagInvalid));
}

}  // namespace
}  // namespace tallowmere::cmd
