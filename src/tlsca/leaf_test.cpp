/*
 * Tests how the authority issues, caches and serves server certificates. The fixture loads a fresh
 * root per test; the first tests issue leaves with explicit times, parse the PEM back and check
 * fields, verification and reuse, so no test waits for a clock. The later ones ask from several
 * threads at once and then run a real server and a libcurl client through the handshake. Reuse is
 * judged by pointer: the same shared certificate object means that the cache answered.
 */
#include <curl/curl.h>

#include <future>
#include <thread>

#include "http/server.h"
#include "tlsca/test_fixture.h"

namespace tallowmere::tlsca {
namespace {

using namespace std::chrono_literals;
using testing::IP;
using testing::NameEntries;
using testing::ParsePemChain;
using testing::Seconds;
using testing::SubjectAltNames;
using testing::VerifyServer;

using Chain = std::shared_ptr<const http::Certificate>;

// Holds a loaded authority and its parsed root, kept apart so that tests can compare what a leaf's
// chain carries with what the authority reports as its root.
class LeafTest : public testing::CATest {
 protected:
  void SetUp() override {
    ca_ = MustLoad();
    ASSERT_TRUE(ca_);
    root_ = std::move(ParsePemChain(ca_->CertPEM()).at(0));
  }

  // Reports a failed issue without ending the test and returns null, so callers assert on the
  // result before they dereference it.
  Chain MustIssue(const std::vector<std::string>& names, const std::vector<IPAddress>& addresses, Time at) {
    Result<Chain> chain = ca_->Leaf(names, addresses, at);
    if (!chain) ADD_FAILURE() << chain.error().Message();
    return chain ? *chain : nullptr;
  }

  // The present to the second, as certificates hold it.
  static Time Now() { return std::chrono::system_clock::from_time_t(std::time(nullptr)); }

  std::shared_ptr<CA> ca_;
  CertPtr root_;
  const std::vector<std::string> names_{"studio-box", "studio-box.local", "localhost", "nas.home"};
  const std::vector<IPAddress> addresses_{IP("127.0.0.1"), IP("::1"), IP("192.168.1.5"), IP("::ffff:10.0.0.7")};
};

TEST_F(LeafTest, ServerCertificateCarriesTheNamesAndChainsToTheRoot) {
  const Time now = Now();
  Chain issued = MustIssue(names_, addresses_, now);
  ASSERT_TRUE(issued);
  std::vector<CertPtr> chain = ParsePemChain(issued->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  X509* leaf = chain[0].get();
  EXPECT_EQ(X509_cmp(chain[1].get(), root_.get()), 0) << "the root follows the leaf";

  EXPECT_EQ(NameEntries(X509_get_subject_name(leaf)), std::vector<std::string>{"CN=studio-box"});
  EXPECT_EQ(NameEntries(X509_get_issuer_name(leaf)), NameEntries(X509_get_subject_name(root_.get())));
  EXPECT_EQ(SubjectAltNames(leaf),
            (std::vector<std::string>{"DNS:studio-box", "DNS:studio-box.local", "DNS:localhost", "DNS:nas.home",
                                      "IP:127.0.0.1", "IP:::1", "IP:192.168.1.5", "IP:10.0.0.7"}));
  // The usage comes back as a bit mask, so equality also proves that no further usage bit is set.
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_get_signature_nid(leaf), NID_ecdsa_with_SHA256);
  EXPECT_LE(testing::SerialBits(leaf), 127);
  EXPECT_EQ(Seconds(X509_get0_notBefore(leaf)), Seconds(now - 1h));
  EXPECT_EQ(Seconds(X509_get0_notAfter(leaf)), Seconds(now + std::chrono::days(90)));

  KeyPtr key = testing::ParsePemKey(issued->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(testing::CurveName(key.get()), "prime256v1");
  EXPECT_EQ(X509_check_private_key(leaf, key.get()), 1);
  // A mismatch is the wanted answer here, but OpenSSL still queues an error for it, which is
  // cleared below so that it can't show up in a later call on this thread.
  EXPECT_EQ(X509_check_private_key(root_.get(), key.get()), 0) << "the leaf has a key of its own";
  ERR_clear_error();

  struct Check {
    std::string host, ip;
    bool ok;
  };
  // Each row sets either a host or an IP address and leaves the other empty, which VerifyServer
  // takes as not to be checked. The two refused rows are absent from the lists above.
  for (const Check& check : std::vector<Check>{{"studio-box.local", "", true},
                                               {"nas.home", "", true},
                                               {"", "192.168.1.5", true},
                                               {"", "::1", true},
                                               {"", "10.0.0.7", true},
                                               {"other.example", "", false},
                                               {"", "192.168.1.6", false}}) {
    testing::Verification v = VerifyServer(leaf, {}, root_.get(), check.host, check.ip);
    EXPECT_EQ(v.ok, check.ok) << check.host << check.ip << ": " << v.reason;
  }
  // The leaf ends 90 days after issue, so on day 91 the same chain and host must fail on time
  // alone.
  EXPECT_FALSE(VerifyServer(leaf, {}, root_.get(), "studio-box", "", Seconds(now + std::chrono::days(91))).ok);
  testutil::TempDir other_dir;
  // Another folder holds no pair yet, so this creates a second root. Ring and product are the
  // same, which leaves the key as the difference that has to make verification fail.
  std::shared_ptr<CA> other = CA::LoadOrCreate(other_dir.path(), &ring_, testing::kProduct).value();
  EXPECT_FALSE(VerifyServer(leaf, {}, ParsePemChain(other->CertPEM()).at(0).get(), "studio-box", "").ok)
      << "a root of the same name but another key";
}

TEST_F(LeafTest, WithoutNamesTheCommonNameIsServer) {
  struct Case {
    std::vector<IPAddress> addresses;
    std::vector<std::string> alt_names;
  };
  // The first row has neither names nor addresses and expects no alternative names; the second
  // shows that an address alone does not become the common name.
  for (const Case& c : std::vector<Case>{{{}, {}}, {{IP("192.168.1.5")}, {"IP:192.168.1.5"}}}) {
    Chain issued = MustIssue({}, c.addresses, Now());
    ASSERT_TRUE(issued);
    std::vector<CertPtr> chain = ParsePemChain(issued->chain_pem);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(NameEntries(X509_get_subject_name(chain[0].get())), std::vector<std::string>{"CN=server"});
    EXPECT_EQ(SubjectAltNames(chain[0].get()), c.alt_names);
  }
}

TEST_F(LeafTest, CachedLeafServesUntilItsListsChangeOrThirtyDaysRemain) {
  // Far enough back that the first leaf, valid for 90 days, has long expired by the real clock.
  // Reuse below therefore depends only on the time passed in.
  const Time issued_at = Now() - std::chrono::days(200);
  const std::vector<std::string> other_names{"studio-box", "studio-box.local", "localhost"};
  const std::vector<IPAddress> other_addresses{IP("127.0.0.1"), IP("::1")};
  struct Step {
    const char* what;
    std::chrono::seconds after_issue;
    bool other_names, other_addresses;
    bool reused;  // the certificate of the step before
  };
  // The steps build on each other, so their order matters. The reissue on day 60 runs to day 150,
  // which is why the same lists are served again at once. Each change of lists then replaces the
  // single kept leaf, so going back to the first lists issues anew. The leaf for the other
  // addresses, also from day 60, still has 89 days left on day 61.
  const std::vector<Step> steps = {
      {"same lists at once", 0s, false, false, true},
      {"59 days on", std::chrono::days(59), false, false, true},
      {"one second short of 60 days", std::chrono::days(60) - 1s, false, false, true},
      {"30 days left", std::chrono::days(60), false, false, false},
      {"again after the reissue", std::chrono::days(60), false, false, true},
      {"other names", std::chrono::days(60), true, false, false},
      {"back to the first names: one leaf is kept", std::chrono::days(60), false, false, false},
      {"other addresses", std::chrono::days(60), false, true, false},
      {"61 days after the first issue", std::chrono::days(61), false, true, true},
  };
  Chain previous = MustIssue(names_, addresses_, issued_at);
  ASSERT_TRUE(previous);
  for (const Step& step : steps) {
    Chain chain = MustIssue(step.other_names ? other_names : names_, step.other_addresses ? other_addresses : addresses_,
                            issued_at + step.after_issue);
    ASSERT_TRUE(chain) << step.what;
    // Compares the shared pointers, not the contents: a reissue with equal lists would still be a
    // different object.
    EXPECT_EQ(chain == previous, step.reused) << step.what;
    if (!step.reused) {
      // The start lies one hour before the issue, so it shows that the new leaf was made for this
      // step's time and not for an earlier one.
      EXPECT_EQ(Seconds(X509_get0_notBefore(ParsePemChain(chain->chain_pem).at(0).get())),
                Seconds(issued_at + step.after_issue - 1h))
          << step.what;
    }
    previous = chain;
  }
}

TEST_F(LeafTest, AFailedIssueKeepsTheCachedLeaf) {
  Chain cached = MustIssue(names_, addresses_, Now());
  ASSERT_TRUE(cached);
  // The ü takes two bytes above 127 in UTF-8, so issuing fails after the cache has missed on the
  // changed names.
  const std::vector<std::string> unicode{"bücher.local"};
  Result<Chain> failed = ca_->Leaf(unicode, addresses_, Now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "tlsca: name \"bücher.local\" is not ASCII");
  // The same pointer as before proves that the failed attempt neither cleared nor replaced the
  // stored leaf.
  EXPECT_EQ(MustIssue(names_, addresses_, Now()), cached);
}

TEST_F(LeafTest, ConcurrentHandshakesWaitForOneIssue) {
  std::vector<std::future<Result<Chain>>> handshakes;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call a thread of its own; the default policy could defer them to
    // get() and run them one after another.
    handshakes.push_back(std::async(std::launch::async, [&] { return ca_->Leaf(names_, addresses_); }));
  }
  std::vector<Chain> chains;
  for (auto& handshake : handshakes) {
    Result<Chain> chain = handshake.get();
    ASSERT_TRUE(chain) << chain.error().Message();
    chains.push_back(*chain);
  }
  // Leaf holds its lock while it issues, so the first caller makes the certificate and the other
  // seven find it cached. Two issues would show up as different pointers.
  for (const Chain& chain : chains) EXPECT_EQ(chain, chains.front());
}

// A real HTTPS client that trusts only the local root.
class Client {
 public:
  Client(const std::string& root_pem, const std::string& host, const std::string& port) : curl_(curl_easy_init()) {
    resolve_ = curl_slist_append(nullptr, (host + ":" + port + ":127.0.0.1").c_str());
    // With the copy flag libcurl keeps its own copy of the PEM, so neither this local blob nor the
    // caller's string has to outlive the constructor.
    curl_blob blob{const_cast<char*>(root_pem.data()), root_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
    // Unlike the URL string, this list is not copied by libcurl. It stays a member and is freed
    // only in the destructor, after the transfer.
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_URL, ("https://" + host + ":" + port + "/").c_str());
    // Without this option libcurl records no certificates and SentSubjects returns an empty list.
    curl_easy_setopt(curl_, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::Collect);
    // The handle keeps this address, so the object must stay where it was built while it is in
    // use.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_slist_free_all(resolve_);
    curl_easy_cleanup(curl_);
  }

  CURLcode Get() { return curl_easy_perform(curl_); }
  const std::string& Body() const { return body_; }
  // The "Subject:" line of every certificate the server sent, in order.
  std::vector<std::string> SentSubjects() {
    // Filled by the transfer, so call this after Get(). The list belongs to the handle and must
    // not be freed here.
    curl_certinfo* info = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_CERTINFO, &info);
    std::vector<std::string> subjects;
    for (int i = 0; info && i < info->num_of_certs; ++i) {
      for (curl_slist* field = info->certinfo[i]; field; field = field->next) {
        if (std::string_view(field->data).starts_with("Subject:")) subjects.emplace_back(field->data);
      }
    }
    return subjects;
  }

 private:
  // libcurl passes an element size of 1, so `n` is the byte count. Returning any other number
  // would make it abort the transfer with a write error.
  static size_t Collect(char* data, size_t, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, n);
    return n;
  }
  CURL* curl_;
  curl_slist* resolve_;
  std::string body_;
};

TEST_F(LeafTest, TLSConfigAnswersHandshakesThatClientsVerify) {
  http::Server server([](http::Request&, http::ResponseWriter& w) { (void)w.Write("ok"); });
  // Port 0 lets the system pick a free one, which is then read back from the bound address.
  ASSERT_TRUE(server.ListenTls("127.0.0.1:0", ca_->TLSConfig(names_, addresses_)));
  const std::string address = server.LocalAddress();
  const std::string port = address.substr(address.rfind(':') + 1);
  // Serve runs on its own thread because the client calls below block on this one.
  std::thread serving([&] { (void)server.Serve(); });

  struct Visit {
    std::string host;
    CURLcode result;
  };
  for (const Visit& visit : std::vector<Visit>{{"studio-box.local", CURLE_OK},
                                               {"127.0.0.1", CURLE_OK},
                                               {"localhost", CURLE_OK},
                                               {"elsewhere.example", CURLE_PEER_FAILED_VERIFICATION}}) {
    Client client(ca_->CertPEM(), visit.host, port);
    EXPECT_EQ(client.Get(), visit.result) << visit.host;
    if (visit.result != CURLE_OK) continue;
    EXPECT_EQ(client.Body(), "ok");
    // Leaf first, root second, the order in which the chain was put together.
    EXPECT_EQ(client.SentSubjects(), (std::vector<std::string>{"Subject:CN = studio-box",
                                                               "Subject:O = Fernholt, CN = Fernholt local authority"}));
  }
  (void)server.Shutdown(std::chrono::steady_clock::now() + 2s);
  // Joined only after the shutdown has been asked for; a thread still joinable at its destruction
  // would end the process.
  serving.join();
}

}  // namespace
}  // namespace tallowmere::tlsca
