// Share links under load, each figure beside a reference in the same run:
// password unlocks per second at the default Argon2 cost with 1, 8 and 64
// callers, beside VerifyPassword alone, with the process's peak RSS after
// each; CountDownload from 64 threads on a limit of 1,000, beside the bare
// counter update; Resolve against 100,000 links, beside the bare digest
// lookup.
//
//   share_links WORK_FOLDER
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "links/links.h"
#include "must.h"
#include "tree_workspace.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `calls` calls of `fn` spread over `threads` threads; calls per second.
double Rate(int threads, int calls, const std::function<void()>& fn) {
  // Each call first takes a ticket. fetch_sub returns the value before the subtraction, so the
  // tickets calls..1 each run fn once, and every thread stops at its first value of zero or less.
  // With 64 calls on 8 threads, fn runs 64 times and left ends at -8.
  std::atomic<int> left{calls};
  const auto start = Clock::now();
  {
    // The vector's destructor joins the threads at the end of this block, so the clock below is
    // read only after the last call has returned.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        while (left.fetch_sub(1) > 0) fn();
      });
    }
  }
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// On Linux ru_maxrss is in KiB, hence the division. It is a high-water mark for the whole process
// and never falls, so a later reading includes all earlier phases.
long PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fatal("usage: share_links WORK_FOLDER");
  const std::filesystem::path work = argv[1];
  bench::TreeWorkspace ws(work);
  const keys::Ring ring = Must(keys::Generate(work / "data"));
  // The service gets the same Argon2 cost that the VerifyPassword reference uses below, which
  // keeps the two rates comparable.
  links::Service links(*ws.pool, ws.tree, ring, auth::kDefaultArgon2);
  const std::string user = ids::New();
  Must(ws.pool->Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, "
                     "updated_at) VALUES (?, 'bench', 'bench', 'x', ?, ?, ?)",
                     user, db::Now(), db::Now(), db::Now()));
  authz::Subject owner;
  owner.user_id = user;
  const std::string root = Must(ws.tree.EnsureRoot(user)).id;

  links::CreateInput locked{.subject = owner, .node_id = root, .capabilities = authz::kView, .password = "bench password"};
  // Resolving the new token yields the stored link with its password hash, so the unlocks and the
  // reference check the same hash.
  const links::Link with_password = Must(links.Resolve(Must(links.Create("", "", locked)).token));
  for (int callers : {1, 8, 64}) {
    const int calls = callers == 1 ? 16 : 64;
    const double verify = Rate(callers, calls, [&] {
      Must(auth::VerifyPassword("bench password", with_password.password_hash, auth::kDefaultArgon2));
    });
    // Read before the unlocks start: the peak only grows, so the reference's share could not be
    // told apart afterwards.
    const long verify_rss = PeakRssMiB();
    const double unlock = Rate(callers, calls, [&] {
      Must(links.Open(with_password, "bench password", "", "", "203.0.113.1", "bench"));
    });
    std::printf("unlock callers=%d: %.1f/s, VerifyPassword alone %.1f/s (ratio %.2f); peak RSS %ld MiB (%ld after "
                "the reference)\n",
                callers, unlock, verify, unlock / verify, PeakRssMiB(), verify_rss);
  }

  links::CreateInput counted{.subject = owner, .node_id = root, .capabilities = authz::kDownload,
                             .max_downloads = 1000};
  const links::Link limited = Must(links.Resolve(Must(links.Create("", "", counted)).token));
  std::atomic<int> ok{0}, calls{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < 64; ++t) {
      pool.emplace_back([&] {
        // Each thread calls until its first refusal, and that refusal counts in calls but not in
        // ok. If only the limit refuses, 1,000 successes and 64 refusals give 1,064 calls.
        for (;;) {
          ++calls;
          if (!links.CountDownload(limited, root, {.ip = "203.0.113.1", .user_agent = "bench"})) return;
          ++ok;
        }
      });
    }
  }
  const double download = calls / std::chrono::duration<double>(Clock::now() - start).count();
  // The reference makes as many calls on the same row, without a condition. It must come second,
  // because it raises the count that CountDownload works against.
  const double bare = Rate(64, calls.load(), [&] {
    Must(ws.pool->Exec("UPDATE share_links SET download_count = download_count + 1 WHERE id = ?", limited.id));
  });
  std::printf("CountDownload 64 threads, limit 1000: %d counted of %d calls, %.0f calls/s; bare update %.0f/s "
              "(ratio %.2f)\n",
              ok.load(), calls.load(), download, bare, download / bare);

  constexpr int kLinks = 100000;
  std::vector<std::string> tokens;
  tokens.reserve(kLinks);
  {
    // All rows go in under one transaction, committed once before the lookups begin.
    auto tx = Must(ws.pool->Begin());
    for (int i = 0; i < kLinks; ++i) {
      // The row gets only the token's hash, so the plain tokens are kept here for the lookups.
      tokens.push_back(ids::Secret(32));
      Must(tx.Exec("INSERT INTO share_links (id, node_id, created_by, token_hash, token_enc, capabilities, "
                   "created_at, updated_at) VALUES (?, ?, ?, ?, x'00', 1, ?, ?)",
                   ids::New(), root, user, ids::Hash(tokens.back()), db::Now(), db::Now()));
    }
    Must(tx.Commit());
  }
  // Both runs draw from this one counter: Resolve takes indexes 0 to 49,999 and the bare lookup
  // 50,000 to 99,999, so no token is looked up twice.
  std::atomic<size_t> next{0};
  const int lookups = 50000;
  const double resolve = Rate(4, lookups, [&] { Must(links.Resolve(tokens[next++ % kLinks])); });
  // The hash is computed inside the timed call, so this figure covers digest and query together.
  const double lookup = Rate(4, lookups, [&] {
    Must(ws.pool->QueryRow("SELECT id FROM share_links WHERE token_hash = ?", ids::Hash(tokens[next++ % kLinks])));
  });
  std::printf("Resolve over %d links, 4 threads: %.0f/s; bare digest lookup %.0f/s (ratio %.2f)\n", kLinks, resolve,
              lookup, resolve / lookup);
  return 0;
}
