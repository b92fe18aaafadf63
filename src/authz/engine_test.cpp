/*
 * Checks the engine against a small in-memory tree and a clock fixed at one instant, so
 * inheritance and expiry give exact answers. The fixture holds a resolver and an engine bound to
 * it; tests add objects and entries there and then ask for effective sets or for a check. Tests
 * whose cases need separate entries copy the fixture's resolver for each case and build a new
 * engine over the copy, which keeps one case's grants out of the next.
 */
#include "authz/engine.h"

#include <gtest/gtest.h>

#include <map>

namespace tallowmere::authz {
namespace {

using namespace std::chrono_literals;

const db::Instant kNow = db::ParseTime("2024-05-01T12:00:00Z");

// Objects and entries held in memory, keyed by id.
class FakeResolver final : public Resolver {
 public:
  void Add(Object object) {
    // The key is copied out first, because the move below may empty object.id. Adding an id again
    // replaces the object.
    std::string id = object.id;
    objects_[id] = std::move(object);
  }
  void Attach(const std::string& id, Entry entry) { entries_[id].push_back(std::move(entry)); }
  void FailEntriesOf(const std::string& id) { failing_ = id; }

  Result<Object> FindObject(std::string_view type, std::string_view id) override {
    auto found = objects_.find(std::string(id));
    // A known id under the wrong type counts as unknown, as the engine looks objects up by both.
    if (found == objects_.end() || found->second.type != type) return Fail(ErrObjectNotFound);
    return found->second;
  }
  Result<std::vector<Entry>> Entries(std::string_view, std::string_view id) override {
    if (id == failing_) return Fail(Error::Msg("resolver: disk on fire"));
    auto found = entries_.find(std::string(id));
    return found == entries_.end() ? std::vector<Entry>{} : found->second;
  }

 private:
  std::map<std::string, Object> objects_;
  std::map<std::string, std::vector<Entry>> entries_;
  std::string failing_;
};

// Designated initialisers run in member order, so parent.empty() is read before parent is moved.
// With no parent the parent type stays empty, which is how the engine knows it has reached the
// root.
Object Node(std::string id, std::string parent = "", std::string owner = "u-owner") {
  return Object{.type = "node", .id = std::move(id), .owner_id = std::move(owner),
                .parent_type = parent.empty() ? "" : "node", .parent_id = std::move(parent)};
}

Entry Allow(std::string type, std::string id, Capability caps, db::Instant expires = {}) {
  return Entry{.subject_type = std::move(type), .subject_id = std::move(id), .capabilities = caps, .deny = false,
               .expires_at = expires};
}
Entry Deny(std::string type, std::string id, Capability caps) {
  return Entry{.subject_type = std::move(type), .subject_id = std::move(id), .capabilities = caps, .deny = true,
               .expires_at = {}};
}

Subject User(std::string id, std::vector<std::string> groups = {}, std::string profile = "web") {
  return Subject{.user_id = std::move(id), .groups = std::move(groups), .is_owner = false, .is_admin = false,
                 .profile = std::move(profile), .link_id = "", .session_id = "s-1"};
}
Subject Visitor(std::string link_id) {
  return Subject{.user_id = "", .groups = {}, .is_owner = false, .is_admin = false, .profile = "web",
                 .link_id = std::move(link_id), .session_id = ""};
}

struct Attached {
  std::string object_id;
  Entry entry;
};

// The tree root > a > b > c of u-owner, plus the system object "settings".
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    resolver_.Add(Node("root"));
    resolver_.Add(Node("a", "root"));
    resolver_.Add(Node("b", "a"));
    resolver_.Add(Node("c", "b"));
    resolver_.Add(Object{.type = "settings", .id = "network", .owner_id = "", .parent_type = "", .parent_id = ""});
  }

  FakeResolver resolver_;
  // The engine keeps a reference to resolver_, so whatever a test adds later is seen at the next
  // call.
  Engine engine_{resolver_, [] { return kNow; }};
};

// In "allow deeper grants again" the root gives view (1), the deny at a removes all that implies
// view, which is the full 511, and the allow at b brings download's 15, which c inherits.
TEST_F(EngineTest, EntriesApplyFromTheRootDown) {
  struct Case {
    std::string_view name;
    std::vector<Attached> entries;
    Subject subject;
    std::string object_id;
    Capability want;
  } cases[] = {
      {"nothing granted", {}, User("u-guest"), "c", {}},
      {"allow on the root reaches the leaf", {{"root", Allow("user", "u-guest", kEdit)}}, User("u-guest"), "c",
       Capability{63}},
      {"deny below takes away",
       {{"root", Allow("user", "u-guest", kView)}, {"a", Deny("user", "u-guest", kView)}},
       User("u-guest"), "b", {}},
      {"allow deeper grants again",
       {{"root", Allow("user", "u-guest", kView)},
        {"a", Deny("user", "u-guest", kView)},
        {"b", Allow("user", "u-guest", kDownload)}},
       User("u-guest"), "c", kDownload | kPreview | kPlay | kView},
      {"deny wins within a level",
       {{"a", Allow("user", "u-guest", kManage)}, {"a", Deny("user", "u-guest", kShare)}}, User("u-guest"), "a",
       kView | kPreview | kPlay | kDownload | kUpload | kEdit | kDelete},
      {"deny of download removes edit and manage",
       {{"root", Allow("user", "u-guest", kManage)}, {"b", Deny("user", "u-guest", kDownload)}}, User("u-guest"),
       "c", kView | kPreview | kPlay | kUpload | kDelete | kShare},
      {"another user's entry", {{"root", Allow("user", "u-other", kView)}}, User("u-guest"), "c", {}},
      {"group member", {{"a", Allow("group", "g-family", kDownload)}}, User("u-guest", {"g-x", "g-family"}), "b",
       Capability{15}},
      {"not a member", {{"a", Allow("group", "g-family", kDownload)}}, User("u-guest", {"g-x"}), "b", {}},
      {"unknown subject type", {{"a", Allow("role", "u-guest", kView)}}, User("u-guest"), "a", {}},
      {"entries below the object do not count", {{"c", Allow("user", "u-guest", kView)}}, User("u-guest"), "b", {}},
      {"empty user id matches no user entry", {{"a", Allow("user", "", kView)}}, User(""), "a", {}},
  };
  for (const Case& c : cases) {
    // engine_ is tied to resolver_, so a case that needs its own entries needs its own engine as
    // well.
    FakeResolver resolver = resolver_;
    for (const Attached& a : c.entries) resolver.Attach(a.object_id, a.entry);
    Engine engine(resolver, [] { return kNow; });
    Result<Capability> got = engine.Effective("node", c.object_id, c.subject);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->String(), c.want.String()) << c.name;
  }
}

// The entry sits on a and is asked for at b, so inherited entries are shown to honour expiry. At
// exactly kNow the entry is already over, because the engine drops it when expires_at <= now; one
// nanosecond more keeps it.
TEST_F(EngineTest, AnEntryCountsOnlyBeforeItsExpiry) {
  struct Case {
    std::string_view name;
    db::Instant expires;
    Capability want;
  } cases[] = {
      {"no expiry", {}, kView},
      {"expires now", kNow, {}},
      {"expired", kNow - 1h, {}},
      {"expires a nanosecond later", kNow + 1ns, kView},
  };
  for (const Case& c : cases) {
    FakeResolver resolver = resolver_;
    resolver.Attach("a", Allow("user", "u-guest", kView, c.expires));
    Engine engine(resolver, [] { return kNow; });
    EXPECT_EQ(engine.Effective("node", "b", User("u-guest")).value(), c.want) << c.name;
  }
}

TEST_F(EngineTest, OwnersOfTheObjectOrAnAncestorHoldEverything) {
  resolver_.Add(Node("shared", "c", "u-guest"));  // u-guest's item inside u-owner's tree
  // Both denies would take all 511 bits from their users if entries were consulted; for an owner
  // the engine returns before that.
  resolver_.Attach("root", Deny("user", "u-owner", kView));
  resolver_.Attach("c", Deny("user", "u-guest", kView));

  EXPECT_EQ(engine_.Effective("node", "c", User("u-owner")).value(), kAll);
  EXPECT_EQ(engine_.Effective("node", "shared", User("u-owner")).value(), kAll);  // ancestor's owner
  EXPECT_EQ(engine_.Effective("node", "shared", User("u-guest")).value(), kAll);  // the object's owner
  // Owning shared gives nothing on its parent c: ownership is looked for on the object and
  // upwards, not below it.
  EXPECT_EQ(engine_.Effective("node", "c", User("u-guest")).value(), Capability{});
}

TEST_F(EngineTest, ALinkVisitorMatchesOnlyItsLinkEntries) {
  resolver_.Attach("root", Allow("user", "u-owner", kManage));
  resolver_.Attach("a", Allow("link", "l-1", kView));
  resolver_.Attach("a", Allow("link", "l-2", kDownload));
  resolver_.Attach("a", Allow("group", "", kEdit));
  resolver_.Attach("b", Allow("link", "l-1", kPreview));

  // View comes from a and preview from b; the download of l-2 and the user's manage on the root
  // stay out.
  EXPECT_EQ(engine_.Effective("node", "c", Visitor("l-1")).value(), kView | kPreview);
  EXPECT_EQ(engine_.Effective("node", "root", Visitor("l-1")).value(), Capability{});

  // A link id takes away owner rights and user entries even with a user id.
  Subject mixed = Visitor("l-1");
  mixed.user_id = "u-owner";
  // As u-owner this subject would hold kAll through ownership; the link id leaves just the view
  // that l-1 has at a.
  EXPECT_EQ(engine_.Effective("node", "a", mixed).value(), kView);

  // Signed-in users never match link entries.
  EXPECT_EQ(engine_.Effective("node", "a", User("l-1")).value(), Capability{});

  // The ceiling takes away what it lacks, at every depth.
  Subject capped = Visitor("l-1");
  capped.ceiling = kPreview | kDownload;
  // At a the entries give view (1), which shares no bit with the ceiling 2 | 8; at c they give 1 |
  // 2, of which 2 remains.
  EXPECT_EQ(engine_.Effective("node", "a", capped).value(), Capability{});
  EXPECT_EQ(engine_.Effective("node", "c", capped).value(), kPreview);
}

TEST_F(EngineTest, SystemObjectsBelongToAdministratorsButNeverToTv) {
  // One entry sits on the system object and one in the tree, so the cases can show that a tv
  // session loses the first and keeps the second.
  resolver_.Attach("network", Allow("user", "u-guest", kView));
  resolver_.Attach("a", Allow("user", "u-guest", kView));
  Subject owner = User("u-owner");
  owner.is_owner = true;
  Subject admin = User("u-admin");
  admin.is_admin = true;
  auto on_tv = [](Subject s) {
    s.profile = "tv";
    return s;
  };
  struct Case {
    std::string_view name;
    Subject subject;
    std::string type;
    std::string id;
    // The admin flag carries no rights in the tree: the admin case on b ends empty, having neither
    // ownership nor an entry there.
    Capability want;
  } cases[] = {
      {"owner on the web", owner, "settings", "network", kAll},
      {"owner on a tv", on_tv(owner), "settings", "network", {}},
      {"admin on the web", admin, "settings", "network", kAll},
      {"admin on a tv", on_tv(admin), "settings", "network", {}},
      {"plain user by entry", User("u-guest"), "settings", "network", kView},
      {"plain user on a tv", on_tv(User("u-guest")), "settings", "network", {}},
      {"tv on a node keeps its entries", on_tv(User("u-guest")), "node", "b", kView},
      {"admin on someone's node", admin, "node", "b", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_.Effective(c.type, c.id, c.subject).value(), c.want) << c.name;
  }
}

TEST_F(EngineTest, AncestryStopsAt256) {
  // chain-0 is the root; chain-n has n ancestors.
  resolver_.Add(Node("chain-0"));
  // The walk from chain-256 collects 257 objects and ends at a root without a parent, while the
  // walk from chain-257 still has a parent to fetch when it reaches that size.
  for (int i = 1; i <= 257; ++i) resolver_.Add(Node("chain-" + std::to_string(i), "chain-" + std::to_string(i - 1)));
  resolver_.Attach("chain-0", Allow("user", "u-guest", kView));

  EXPECT_EQ(engine_.Effective("node", "chain-256", User("u-guest")).value(), kView);
  Result<Capability> too_deep = engine_.Effective("node", "chain-257", User("u-guest"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().Message(), "authz: ancestry too deep");

  // A loop in the resolver's data ends the same way.
  resolver_.Add(Node("loop-1", "loop-2"));
  // Each lookup in the loop succeeds, so the length bound is what stops the walk.
  resolver_.Add(Node("loop-2", "loop-1"));
  EXPECT_EQ(engine_.Effective("node", "loop-1", User("u-guest")).error().Message(), "authz: ancestry too deep");
}

TEST_F(EngineTest, CheckHidesMissingObjectsAndPassesOtherErrors) {
  resolver_.Attach("a", Allow("user", "u-guest", kView));
  // The parent "gone" is not added, so the error comes from the ancestry walk rather than from the
  // first lookup.
  resolver_.Add(Node("orphan", "gone"));

  EXPECT_TRUE(engine_.Check(kView, User("u-guest"), "node", "b"));
  // The empty set is held by everyone, so a stranger passes as long as the object exists; the
  // "unknown object" case below wants the same empty set and is denied.
  EXPECT_TRUE(engine_.Check({}, User("u-stranger"), "node", "b"));

  struct Case {
    std::string_view name;
    Capability wanted;
    std::string id;
  } denied[] = {
      {"missing capability", kDownload, "b"},
      {"one of two missing", kView | kUpload, "b"},
      {"unknown object", {}, "nowhere"},
      {"unknown parent", kView, "orphan"},
  };
  for (const Case& c : denied) {
    Status got = engine_.Check(c.wanted, User("u-guest"), "node", c.id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrDenied)) << c.name << ": " << got.error().Message();
    // The original kind must not show through, or a caller could tell a missing object from a
    // refused one.
    EXPECT_FALSE(got.error().Is(ErrObjectNotFound)) << c.name;
  }
  EXPECT_TRUE(engine_.Effective("node", "nowhere", User("u-guest")).error().Is(ErrObjectNotFound));

  // The failure sits on a, above the object asked for, so it comes out of the walk over the
  // levels.
  resolver_.FailEntriesOf("a");
  Status failed = engine_.Check(kView, User("u-guest"), "node", "b");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(ErrDenied));
  EXPECT_EQ(failed.error().Message(), "resolver: disk on fire");
}

}  // namespace
}  // namespace tallowmere::authz
