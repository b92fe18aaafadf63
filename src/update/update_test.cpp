/*
 * Tests versions, signatures, the release check and the download against a real loopback server.
 * Most tests publish a manifest with the fixture, run Check on a new service and compare the
 * reason or the error text; the download tests pass that status on to Download and look at what
 * remains in the staging folder. The manifest's hash and size come from the bytes given to
 * ManifestFor, while "asset.bin" is written separately, so a test can serve something other than
 * what was signed.
 */
#include "update/test_fixture.h"

namespace tallowmere::update {
namespace {

using namespace testing;

TEST(VersionsTest, CompareAsTheReleasesAreNumbered) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},       {"1.2", "1.2.0", 0},           {"1.10.0", "1.9.0", 1},
      {"1.2.3-rc1", "1.2.3", -1},   {"1.2.3", "1.2.3-rc1", 1},     {"1.2.3-beta", "1.2.3-rc", -1},
      {"1.2.3.4", "1.2.0", 0},      {"V1.2.3", "0.2.3", 0},         {" 0.13.2\n", "0.13.1", 1},
      {"1.2.3+build", "1.2.3", -1}, {"", "0.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(VersionsTest, OnlyFileNameSafeVersionsAndAStableBucket) {
  for (const char* good : {"0.13.2", "1.2.3-rc.1+build.5", "V1", "1.2.3.4"}) EXPECT_TRUE(SafeVersion(good)) << good;
  for (const char* bad : {"", "../x", "1.2/3", "1 2", "1.2\n", "a\\b", "1.2;rm"}) EXPECT_FALSE(SafeVersion(bad)) << bad;
  // The rollout cases further down depend on this value. A change in how buckets are computed
  // would also move existing installations to another place in a rollout.
  EXPECT_EQ(Bucket(""), 61);
  EXPECT_EQ(Bucket("0123456789abcdef"), Bucket("0123456789abcdef"));
}

TEST(SigningTest, KeygenSignVerifyAndItsRefusals) {
  KeyPair pair = *Keygen();
  // Base64 turns every started group of three bytes into four characters: 32 bytes give 44, and 64
  // bytes give 88 for the private key and the signature.
  EXPECT_EQ(pair.public_key.size(), 44u);
  EXPECT_EQ(pair.private_key.size(), 88u);
  std::string sig = *Sign(pair.private_key, "release bytes");
  EXPECT_EQ(sig.size(), 88u);
  // Space around the signature is trimmed, as a file with a final newline needs.
  EXPECT_TRUE(Verify(pair.public_key, "release bytes", " " + sig + "\n"));
  EXPECT_TRUE(Verify(pair.public_key, "release bytes!", sig).error().Is(ErrSignatureInvalid));
  // Valid base64 of 63 bytes, one short of a signature, is an invalid signature and not a
  // different error.
  EXPECT_TRUE(Verify(pair.public_key, "release bytes", EncodeBase64(std::string(63, 'x'))).error().Is(ErrSignatureInvalid));
  EXPECT_TRUE(Verify((*Keygen()).public_key, "release bytes", sig).error().Is(ErrSignatureInvalid));
  // "AAAA" decodes to three bytes, so both calls fail on the key's length before any signing or
  // verifying.
  EXPECT_EQ(Verify("AAAA", "x", sig).error().Message(), "update: bad public key");
  EXPECT_EQ(Sign("AAAA", "x").error().Message(), "update: bad private key");
}

TEST(ServiceTest, NewNeedsAWellFormedKey) {
  // New does not touch the data folder, so a path that does not exist will do.
  Options options{.data_dir = "/nonexistent"};
  // With a key built in, an empty option would select it and New would succeed, so this case holds
  // only for builds without one.
  if (std::string_view(TALLOWMERE_UPDATE_PUBLIC_KEY).empty()) {
    EXPECT_TRUE(Service::New(options).error().Is(ErrChannelDisabled));
  }
  // Proper base64, but one byte short of a key; the next case fails in the decoding itself.
  options.public_key = EncodeBase64(std::string(31, 'k'));
  EXPECT_EQ(Service::New(options).error().Message(), "update: public key is not a base64 Ed25519 key");
  options.public_key = "not base64!";
  EXPECT_TRUE(Service::New(options).error().Is(ErrBadKey));
}

TEST_F(ReleaseTest, AnEligibleReleaseIsCheckedAgainstTheSignature) {
  Publish(ManifestFor("0.13.2", AssetURL(), "new build", R"(,"notes":"fixes")"));
  CheckStatus status = *NewService()->Check({});
  EXPECT_TRUE(status.eligible) << status.reason;
  EXPECT_TRUE(status.newer);
  EXPECT_EQ(status.available, "0.13.2");
  ASSERT_TRUE(status.asset);
  EXPECT_EQ(status.asset->url, AssetURL());
  // The status must keep the served bytes unchanged, because the signature covers them and the
  // pending record stores them.
  EXPECT_EQ(status.raw, ReadFile(site_ / "manifest.json"));
  boost::json::object json = boost::json::parse(StatusJSON(status)).as_object();
  EXPECT_EQ(json["notes"], "fixes");
  // "new build" is nine bytes long.
  EXPECT_EQ(json["asset"].as_object()["size"], 9);
  EXPECT_FALSE(json.contains("reason"));
}

TEST_F(ReleaseTest, TheRulesDecideInTheirOrder) {
  // Bucket of "" is 61.
  const struct {
    // `extra` is the JSON added to the manifest, `running` the server's version, and an empty
    // `reason` expects an eligible release.
    std::string version, extra, running, reason;
  } cases[] = {
      {"0.13.2", R"(,"channel":"beta")", "0.13.1", "manifest is for channel \"beta\", this server follows \"stable\""},
      {"0.13.2", R"(,"channel":"Stable")", "0.13.1", "manifest is for channel \"Stable\", this server follows \"stable\""},
      {"0.13.1", "", "0.13.1", "already up to date"},
      {"V1", "", "0.13.1", "already up to date"},
      {"0.14.0", R"(,"min_version":"0.13.5")", "0.13.1", "version 0.13.1 must first be updated to 0.13.5"},
      {"0.13.2", R"(,"rollout_percent":61)", "0.13.1", "staged rollout at 61%: this server's turn comes later"},
      {"0.13.2", R"(,"rollout_percent":62)", "0.13.1", ""},
      {"0.13.2", R"(,"rollout_percent":100)", "0.13.1", ""},
      {"0.13.2", R"(,"rollout_percent":-5)", "0.13.1", ""},
  };
  for (const auto& c : cases) {
    // The asset is never downloaded in this test; it only gives the manifest a complete entry.
    std::string manifest = ManifestFor(c.version, AssetURL(), "x");
    // The channel of the case replaces the manifest's own.
    if (c.extra.find("channel") != std::string::npos) manifest.replace(manifest.find(R"(,"channel":"stable")"), 19, "");
    // Placed in front of the assets, so the added members belong to the manifest and not to an
    // asset.
    manifest.insert(manifest.find(R"(,"assets")"), c.extra);
    Publish(manifest);
    // The empty instance id puts the server in bucket 61: a rollout of 61% covers buckets 0 to 60
    // and refuses it, 62% admits it. Both 100 and -5 lie outside the range in which the rollout
    // rule applies.
    CheckStatus status = *NewService(c.running, "")->Check({});
    EXPECT_EQ(status.reason, c.reason) << manifest;
    EXPECT_EQ(status.eligible, c.reason.empty()) << manifest;
  }
  // Without a channel the manifest suits any server, so the check gets as far as the platform. The
  // short hash does not matter, since the missing platform is noticed first.
  Publish(R"({"version":"0.13.2","assets":{"windows/amd64":{"url":"https://x/y","sha256":"ab","size":1}}})");
  EXPECT_EQ(NewService()->Check({})->reason, "no build for " + std::string(kPlatform));
  // The hash has the right length here, which leaves the empty address as the cause.
  Publish(fmt::format(R"({{"version":"0.13.2","assets":{{"{}":{{"url":"","sha256":"{}"}}}}}})", kPlatform,
                      std::string(64, 'a')));
  EXPECT_EQ(NewService()->Check({})->reason, "manifest asset is incomplete");
}

TEST_F(ReleaseTest, UnverifiableManifestsAreErrorsAndNeverParsed) {
  // A valid manifest, so the cases built on it fail through their signature or their length and
  // not their content.
  const std::string good = ManifestFor("0.13.2", AssetURL(), "x");
  KeyPair other = *Keygen();
  // The first four cases must end at the signature. The one of over 1 MiB is properly signed as a
  // whole, but the service receives it cut at the limit, and the shorter text no longer verifies.
  // The others carry a good signature and fail later, in parsing or in the version test.
  const struct {
    const char* name;
    std::string manifest, signature, message;
  } cases[] = {
      {"another key", good, *Sign(other.private_key, good), "update: manifest signature invalid"},
      {"a signature too short", good, EncodeBase64(std::string(63, 's')), "update: manifest signature invalid"},
      {"not base64", good, "%%%", "update: manifest signature invalid"},
      {"cut at 1 MiB", good + std::string(1 << 20, ' '), "", "update: manifest signature invalid"},
      {"signed but not JSON", "{\"version\":", "", "update: manifest is not valid JSON: "},
      {"signed but a list", "[1,2]", "", "update: manifest is not valid JSON: not an object"},
      {"a version that climbs out", ManifestFor("../x", AssetURL(), "x"), "", "update: manifest version \"../x\""},
      {"an empty version", ManifestFor("", AssetURL(), "x"), "", "update: manifest version \"\""},
  };
  for (const auto& c : cases) {
    std::string signature = c.signature;
    // An empty signature in the table means one made with the key the service trusts.
    if (signature.empty()) signature = *Sign(pair_.private_key, c.manifest);
    Publish(c.manifest, "", signature);
    Result<CheckStatus> status = NewService()->Check({});
    ASSERT_FALSE(status) << c.name;
    // Only the beginning is compared, because the parser's own wording or the list of permitted
    // characters follows.
    EXPECT_TRUE(status.error().Message().starts_with(c.message)) << c.name << ": " << status.error().Message();
  }
  fs::remove(site_ / "manifest.json.sig");
  // The manifest itself is still served, so the wrapped text has to name the signature as the part
  // that failed.
  EXPECT_EQ(NewService()->Check({}).error().Message(),
            fmt::format("update: signature: {}/manifest.json.sig answered 404", server_.URL()));
}

TEST_F(ReleaseTest, OnlyHttpsOrAnExactLoopbackHostIsFetched) {
  // Two hosts merely begin like a loopback name, and the third is a private address; plain http is
  // refused for them. The expected message comes from the address test ahead of the request, so
  // nothing is contacted.
  for (std::string url : {"http://localhost.example.org/manifest.json", "http://127.0.0.1.example.org/m.json",
                          "http://10.1.2.3/m.json"}) {
    auto service = *Service::New({.manifest_url = url, .public_key = pair_.public_key, .data_dir = data_.path()});
    EXPECT_EQ(service->Check({}).error().Message(), "update: manifest: manifest URL must be https: " + url);
  }
}

// Shows that a release can be signed with the openssl command instead of Sign: both use plain
// Ed25519 over the manifest's bytes, and only the packaging of key and signature differs.
TEST_F(ReleaseTest, OpensslKeysAndSignaturesAreAccepted) {
  SKIP_WITHOUT("openssl");
  const std::string key = (site_ / "release.pem").string();
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key).c_str()), 0);
  const std::string manifest = ManifestFor("0.13.2", AssetURL(), "x");
  WriteFile(site_ / "manifest.json", manifest);
  // The -rawin option hands openssl the message itself, not a digest made beforehand. It writes 64
  // raw bytes, which are turned into base64 below.
  ASSERT_EQ(std::system(fmt::format("openssl pkeyutl -sign -rawin -inkey {} -in {}/manifest.json -out {}/raw.sig",
                                    key, site_.path().string(), site_.path().string())
                            .c_str()),
            0);
  ASSERT_EQ(std::system(fmt::format("openssl pkey -in {} -pubout -outform DER -out {}/pub.der", key,
                                    site_.path().string())
                            .c_str()),
            0);
  const std::string der = ReadFile(site_ / "pub.der");
  WriteFile(site_ / "manifest.json.sig", EncodeBase64(ReadFile(site_ / "raw.sig")) + "\n");
  // The DER form of an Ed25519 public key is a short header followed by the key, so its last 32
  // bytes are what the service expects.
  auto service = *Service::New({.manifest_url = server_.URL() + "/manifest.json",
                                .public_key = EncodeBase64(der.substr(der.size() - 32)),
                                .data_dir = data_.path(),
                                .version = "0.13.1"});
  Result<CheckStatus> status = service->Check({});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->eligible);
}

TEST_F(ReleaseTest, DownloadStagesOnlyTheSignedBytes) {
  const std::string asset(300'000, 'b');
  Publish(ManifestFor("0.13.2", AssetURL(), asset));
  auto service = NewService();
  // Check reads the manifest and signature alone, so this one status serves all the downloads
  // below while the served file changes.
  CheckStatus status = *service->Check({});

  // One byte too many, one too few, and the right length with other content: the first two fail on
  // size, the third on the hash. The folder must be empty after each, which shows that the part
  // file was removed.
  for (const std::string& served : {asset + "!", asset.substr(1), std::string(asset.size(), 'c')}) {
    WriteFile(site_ / "asset.bin", served);
    Result<Staged> staged = service->Download({}, status);
    ASSERT_FALSE(staged);
    EXPECT_EQ(StagedFiles(), std::vector<std::string>{}) << staged.error().Message();
  }
  WriteFile(site_ / "asset.bin", asset + "!");
  // The service stops reading one byte past the signed size, so a far longer file would be
  // reported with the same 300001.
  EXPECT_EQ(service->Download({}, status).error().Message(), "update: downloaded 300001 bytes, manifest says 300000");
  WriteFile(site_ / "asset.bin", std::string(asset.size(), 'c'));
  EXPECT_TRUE(service->Download({}, status).error().Is(ErrHashMismatch));

  WriteFile(site_ / "asset.bin", asset);
  Staged staged = *service->Download({}, status);
  // No part file is left beside the renamed executable and its record.
  EXPECT_EQ(StagedFiles(), (std::vector<std::string>{"pending.json", "tallowmere-0.13.2"}));
  EXPECT_EQ(ReadFile(staged.path), asset);
  EXPECT_EQ(testutil::ModeOf(staged.path), 0700u);
  EXPECT_EQ(testutil::ModeOf(data_ / "updates/pending.json"), 0600u);
  Staged pending = *service->Pending();
  EXPECT_EQ(pending.sha256, Hex(ids::Sha256(asset)));
  EXPECT_EQ(pending.platform, kPlatform);
  EXPECT_EQ(DecodeBase64(pending.manifest), status.raw);

  EXPECT_TRUE(service->Discard());
  EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
  // A second call finds no record and still succeeds.
  EXPECT_TRUE(service->Discard());
  EXPECT_TRUE(service->Pending().error().Is(ErrNothingStaged));
}

TEST_F(ReleaseTest, TwoDownloadsAtOnceEachWriteTheirOwnPartFile) {
  // 16 MiB keeps both transfers busy long enough to overlap.
  std::string asset(16 << 20, '\0');
  // Varied content matters: if the two downloads wrote into one file, a uniform fill could hide
  // the mixture, while this pattern would change the hash. The multiplication comes before the
  // shift, so index 1 gives 7919 >> 5 = 247.
  for (size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>(i * 7919 >> 5);
  Publish(ManifestFor("0.13.2", AssetURL(), asset), asset);
  auto service = NewService();
  CheckStatus status = *service->Check({});
  Result<Staged> first, second;
  // The threads share the service and the status, which Download does not modify, and each stores
  // into a result of its own.
  std::thread a([&] { first = service->Download({}, status); });
  std::thread b([&] { second = service->Download({}, status); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  // Both results name the same final path. Whichever rename came last, the file there must be
  // complete and carry the signed hash.
  EXPECT_EQ(Hex(ids::Sha256(ReadFile(first->path))), first->sha256);
  EXPECT_EQ(StagedFiles(), (std::vector<std::string>{"pending.json", "tallowmere-0.13.2"}));
}

// Serves the release folder's files slowly: "/steady/<name>" in sixteen
// pieces 80 ms apart, "/stall/<name>" its first KiB and then nothing.
constexpr std::string_view kSlowServer = R"(import http.server, os, sys, time
folder = sys.argv[1]
class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        kind, name = self.path.strip("/").split("/", 1)
        data = open(os.path.join(folder, name), "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if kind == "stall":
            self.wfile.write(data[:1024])
            self.wfile.flush()
            time.sleep(3600)
        piece = len(data) // 16 + 1
        for at in range(0, len(data), piece):
            self.wfile.write(data[at:at + piece])
            self.wfile.flush()
            time.sleep(0.08)
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[-1])), Slow).serve_forever()
)";

// The executable keeps coming over a slow line long past the manifest's
// limit, and a line that stops ends at the minimum rate.
TEST_F(ReleaseTest, TheExecutableIsBoundByItsRateNotTheManifestsLimit) {
  // 64 KiB makes pieces of 65536 / 16 + 1 = 4097 bytes, sixteen in all. With 80 ms after each, the
  // transfer takes about 1.3 s, well over the 500 ms allowed for the manifest.
  const std::string asset(64 << 10, 'x');
  WriteFile(site_ / "asset.bin", asset);
  const fs::path script = site_ / "slow.py";
  WriteFile(script, std::string(kSlowServer));
  testutil::LoopbackServer slow;
  ASSERT_TRUE(slow.Start({"python3", script.string(), site_.path().string()})) << slow.Log();
  // No download client is set, so New supplies its own with the longer limits; if the download
  // used `client` instead, it would run out of time.
  Options options{.manifest_url = server_.URL() + "/manifest.json",
                  .public_key = pair_.public_key,
                  .data_dir = data_.path(),
                  .version = "0.13.1",
                  .client = outbound::Client{.timeout = std::chrono::milliseconds(500)}};

  // The manifest comes from the fixture's fast server, and only the asset's address leads to the
  // slow one.
  Publish(ManifestFor("0.13.2", slow.URL() + "/steady/asset.bin", asset), asset);
  auto service = Service::New(options).value();
  Result<Staged> staged = service->Download({}, *service->Check({}));
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(ReadFile(staged->path), asset);
  ASSERT_TRUE(service->Discard());

  Publish(ManifestFor("0.13.2", slow.URL() + "/stall/asset.bin", asset), asset);
  // The stalled server sends 1 KiB and then sleeps. The whole-transfer limit of 60 s is far away,
  // so the minimum rate over one second is what ends the download.
  options.download_client = outbound::Client{
      .timeout = std::chrono::seconds(60), .min_rate = 1024, .min_rate_window = std::chrono::seconds(1)};
  // New took its own copy of the options, so the changed client needs a new service.
  service = Service::New(options).value();
  staged = service->Download({}, *service->Check({}));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(), "update: download: transfer slower than 1024 bytes a second for 1 s");
  EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
}

TEST_F(ReleaseTest, AnUnsizedAssetIsStagedByItsHashAlone) {
  const std::string asset = "unsized build";
  std::string manifest = ManifestFor("0.13.2", AssetURL(), asset);
  // The asset is 13 bytes long, and `"size":13` is the nine characters being replaced. The
  // manifest is changed before Publish signs it.
  manifest.replace(manifest.find(R"("size":13)"), 9, R"("size":0)");
  Publish(manifest, asset);
  auto service = NewService();
  // A size of 0 turns off the comparison of lengths and sets the limit to 512 MiB plus one byte,
  // which leaves the signed hash to decide.
  Result<Staged> staged = service->Download({}, *service->Check({}));
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(ReadFile(staged->path), asset);
}

}  // namespace
}  // namespace tallowmere::update
