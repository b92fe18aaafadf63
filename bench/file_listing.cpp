// Listing a folder of 10,000 children over HTTP on loopback in pages of 500,
// through the API server with a bearer session, beside the same pages from
// the file tree service in process. Prints p50 and p99 in microseconds per
// page and their ratio.
//
//   tallowmere_file_listing WORK_FOLDER
#include <curl/curl.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/service.h"
#include "blobs/blobs.h"
#include "db/db.h"
#include "db/migrations.h"
#include "files/files.h"
#include "http/server.h"
#include "httpapi/server.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "must.h"
#include "tree_workspace.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

constexpr int kChildren = 10000;
constexpr int kPage = 500;
// Pages are timed one by one, so each walk gives 10000 / 500 = 20 samples and 400 rounds make the
// 20 walks. Change the three constants together, or the rounds stop covering whole walks.
constexpr int kRounds = 400;  // 20 walks through the folder

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

// Times each call on its own and reads the percentiles by index from the sorted samples. With 400
// rounds p50 is sample 200 and p99 is sample 396, so the three slowest pages lie above p99. The
// round count must stay above zero, since an empty list has no sample to index.
Figures Measure(const std::function<void()>& page) {
  std::vector<double> micros;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    page();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// libcurl may hand over one response in several pieces, so each is appended to the string behind
// `out`. Returning any other number than the bytes offered would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One keep-alive connection walking the folder page by page.
class Client {
 public:
  // The handle keeps the addresses of `headers_` and `body_` rather than copies, so the list has
  // to live until the last transfer and the object must stay where it was built.
  Client(std::string base, const std::string& token) : base_(std::move(base)), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  // Fetches one page and keeps its next_cursor for the following call; the first call sends an
  // empty cursor. The cursor goes into the URL unescaped, so it must consist of URL-safe
  // characters. Measure wraps the whole call, so parsing the JSON counts towards the HTTP time.
  void NextPage() {
    body_.clear();
    const std::string url = base_ + "?limit=" + std::to_string(kPage) + "&cursor=" + cursor_;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // CURLINFO_RESPONSE_CODE writes through a pointer to long, so no narrower type will do here.
    long status = 0;
    // CURLE_OK only means that an answer arrived. An error status such as 401 also ends in
    // CURLE_OK, which is why the status is checked separately.
    if (curl_easy_perform(curl_) != CURLE_OK) Fatal("request failed");
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) Fatal("listing answered " + std::to_string(status) + ": " + body_);
    cursor_ = std::string(boost::json::parse(body_).at("next_cursor").as_string());
  }

 private:
  std::string base_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string cursor_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_listing WORK_FOLDER\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  bench::TreeWorkspace workspace(work);
  auto& pool = workspace.pool;
  files::Service& tree = workspace.tree;
  // The account service is given the ring's address, so the ring is declared first and is
  // destroyed after it.
  keys::Ring ring = Must(keys::Generate(work / "data"));
  auto accounts = Must(auth::Service::New(
      *pool, {.argon2 = auth::kMinimumArgon2, .session_ttl = std::chrono::hours(1), .login_max_failures = 5,
              .lockout_duration = std::chrono::minutes(1), .ring = &ring}));

  const std::string user_id = ids::New();
  // The password hash 'x' is a mere filler: the session is issued directly below, and nothing here
  // signs in with a password.
  Must(pool->Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, "
                  "updated_at) VALUES (?, 'alice', 'alice', 'x', ?, ?, ?)",
                  user_id, db::Now(), db::Now(), db::Now()));
  authz::Subject alice;
  alice.user_id = user_id;
  const std::string root = Must(tree.EnsureRoot(user_id)).id;
  const std::string big = Must(tree.CreateFolder(root, "Big", alice, "", "")).id;
  // One statement makes all children, which spares 10,000 service calls. The recursion adds a row
  // while i < kChildren, so it ends at exactly 10000. Values are bound in the order of the
  // placeholders in the text, so the limit comes before the owner and the parent.
  Must(pool->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO nodes (id, owner_id, parent_id, kind, name, size, created_at, updated_at) "
                  "SELECT lower(hex(randomblob(16))), ?, ?, 'folder', 'child ' || i, 0, ?, ? FROM n",
                  kChildren, user_id, big, db::Now(), db::Now()));
  const std::string token = Must(accounts->IssueSession(user_id, "desktop", {}, "bench")).token;

  StringWriter log_sink;
  httpapi::Deps deps;
  deps.config = config::Default();
  deps.db = pool.get();
  deps.auth = accounts.get();
  deps.files = &tree;
  deps.logger = log::New(log_sink, "error", "json");
  auto api = Must(httpapi::New(std::move(deps)));
  http::Server listener(api->Handler(), {});
  // Port 0 lets the system pick a free port, which LocalAddress reports afterwards. Listening
  // before the thread starts means the client can connect even if Serve has not run yet.
  Must(listener.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)listener.Serve(); });

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Figures http_figures;
  {
    // The inner block destroys the client, and with it the kept-alive connection, before the
    // listener is shut down.
    Client client("http://" + listener.LocalAddress() + "/api/v1/nodes/" + big + "/children", token);
    http_figures = Measure([&] { client.NextPage(); });
  }
  std::string cursor;
  // The cursor lives outside the lambda so that successive rounds move through the pages, just as
  // the HTTP client does.
  const Figures direct = Measure([&] {
    cursor = Must(tree.ListChildren(big, alice, {.limit = kPage, .cursor = cursor})).next_cursor;
  });
  std::printf("service_page p50 %.0f us p99 %.0f us\n", direct.p50, direct.p99);
  std::printf("http_page p50 %.0f us p99 %.0f us\n", http_figures.p50, http_figures.p99);
  // These are ratios of two percentiles, not percentiles of per-page ratios: 300 us over HTTP
  // against 200 us direct gives 1.50x.
  std::printf("http/service p50 %.2fx p99 %.2fx\n", http_figures.p50 / direct.p50, http_figures.p99 / direct.p99);

  (void)listener.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Serve runs on this thread and uses the listener, so the thread must end before the listener is
  // destroyed; destroying an unjoined std::thread would also terminate the process.
  serving.join();
  curl_global_cleanup();
  return 0;
}
