// Listing a folder of 10,000 children in pages of 500, and Get of a node 50
// folders deep, for the owner and for a user the top folder is shared with.
// The reference is the bare page query on the same database. Prints p50 and
// p99 in microseconds per call.
//
//   file_tree WORK_FOLDER
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "blobs/blobs.h"
#include "db/db.h"
#include "must.h"
#include "tree_workspace.h"
#include "db/migrations.h"
#include "files/files.h"
#include "ids/ids.h"
#include "kernel/io.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

// Calls `work` the given number of times and picks percentiles by index from the sorted times:
// samples 100 and 198 of 200 rounds, 1000 and 1980 of 2000. At least one round is needed, since an
// empty list has no sample to index.
void Report(const char* name, int rounds, const std::function<void()>& work) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%s p50 %.0f us p99 %.0f us\n", name, micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

// Writes the row directly, with `name` as both username and display name. The hash 'x' is a
// filler, as no password is ever checked here.
std::string MakeUser(db::Pool& pool, const std::string& name) {
  std::string id = ids::New();
  Must(pool.Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, "
                 "updated_at) VALUES (?, ?, ?, 'x', ?, ?, ?)",
                 id, name, name, db::Now(), db::Now(), db::Now()));
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_tree WORK_FOLDER\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  bench::TreeWorkspace workspace(work);
  auto& pool = workspace.pool;
  blobs::Store& store = workspace.store;
  files::Service& tree = workspace.tree;

  authz::Subject alice, bob;
  alice.user_id = MakeUser(*pool, "alice");
  bob.user_id = MakeUser(*pool, "bob");
  const std::string root = Must(tree.EnsureRoot(alice.user_id)).id;
  const files::Node big = Must(tree.CreateFolder(root, "Big", alice, "", ""));
  StringReader content("shared content");
  // 14 is the length of the text above. The rows inserted below repeat it as their size because
  // they refer to this same blob.
  auto pending = Must(store.Receive(content, 100, 14, ""));
  // Only this file goes through the service; its blob id then serves every other file row, so the
  // folder fills up without storing more content.
  const files::Node first = Must(tree.CreateFile(big.id, "file 0", pending, false, alice, "", ""));
  {
    // A single transaction covers all rows, sparing a commit for each insert.
    auto tx = Must(pool->BeginWrite());
    for (int i = 1; i < 10000; ++i) {
      const std::string id = ids::New();
      // Every tenth child is a folder: i = 10, 20 and so on to 9990 gives 999 folders. With the
      // 9000 files made here and "file 0" the folder holds exactly 10,000 children.
      const bool folder = i % 10 == 0;
      Must(tx.Exec("INSERT INTO nodes (id, owner_id, parent_id, kind, name, blob_id, size, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   id, alice.user_id, big.id, folder ? "folder" : "file",
                   (folder ? "folder " : "file ") + std::to_string(i), folder ? std::optional<std::string>() : first.blob_id,
                   folder ? 0 : 14, db::Now(), db::Now()));
      // This hits 99 children, 100 to 9900. All of them are folders, since a multiple of 100 is
      // also a multiple of ten.
      if (i % 100 == 0) {  // some children carry entries of their own
        Must(tx.Exec("INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, "
                     "created_at) VALUES (?, 'node', ?, 'user', ?, 1, ?)",
                     ids::New(), id, bob.user_id, db::Now()));
      }
    }
    // This entry sits on the big folder itself, so bob's calls on the nodes below it depend on
    // access found at an ancestor.
    Must(tx.Exec("INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, "
                 "created_at) VALUES (?, 'node', ?, 'user', ?, 8, ?)",
                 ids::New(), big.id, bob.user_id, db::Now()));
    Must(tx.Commit());
  }

  // One call lists one page of 500; the rounds walk the 20 pages in turn.
  auto page_of = [&](const authz::Subject& s) {
    // The closure owns its cursor and must be mutable to advance it. Each call of page_of makes a
    // new one with an empty cursor, so alice's and bob's runs both begin at the first page.
    return [&tree, &big, s, cursor = std::string()]() mutable {
      auto page = Must(tree.ListChildren(big.id, s, {.limit = 500, .cursor = cursor}));
      cursor = page.next_cursor;
    };
  };
  auto page_query = [&, offset = 0]() mutable {
    // Descending kind puts 'folder' before 'file'. SQLite has to step over the rows OFFSET skips,
    // so later pages cost more than early ones.
    Must(pool->QueryAll("SELECT id, owner_id, parent_id, kind, name, blob_id, size, mime, is_root, trashed_at, "
                        "trashed_from, version, created_at, updated_at FROM nodes WHERE parent_id = ? AND "
                        "trashed_at IS NULL ORDER BY kind DESC, name COLLATE NOCASE LIMIT 501 OFFSET ?",
                        big.id, offset));
    // After offset 9500 the next is 10000 % 10000 = 0, so 200 rounds make ten full walks.
    offset = (offset + 500) % 10000;
  };
  Report("reference_page_query", 200, page_query);
  Report("list_children_page_owner", 200, page_of(alice));
  Report("list_children_page_shared", 200, page_of(bob));

  // The chain starts inside the big folder and adds a child to it, so it is built after the
  // listings, which count on 10,000 children. Each new folder becomes the parent of the next,
  // leaving `deep` at "level 49".
  std::string deep = big.id;
  for (int i = 0; i < 50; ++i) deep = Must(tree.CreateFolder(deep, "level " + std::to_string(i), alice, "", "")).id;
  // The single-row read by id is the floor for the two Get figures below, which use the same node.
  Report("reference_row_read", 2000, [&] { Must(pool->QueryRow("SELECT id FROM nodes WHERE id = ?", deep)); });
  Report("get_50_deep_owner", 2000, [&] { Must(tree.Get(deep, alice)); });
  Report("get_50_deep_shared", 2000, [&] { Must(tree.Get(deep, bob)); });
  return 0;
}
