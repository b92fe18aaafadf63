/*
 * Runs the link service against a real database and checks both what its calls return and the rows
 * they leave in the link, ACL, audit and session tables. The fixture supplies alice, who owns a
 * folder with one file in it, bob, who starts with no entry on either, and a clock that a test
 * moves by hand. MustCreate and MustResolve end in Fatal when the call fails, so expected refusals
 * go straight to links_ and are matched by error kind through Refused. Policy is a plain member of
 * the service, so a test changes it in place before the call it should affect.
 */
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "links/test_fixture.h"

namespace tallowmere::links::testing {
namespace {

using namespace std::chrono_literals;
using authz::Capability;

TEST_F(LinkTest, CreateKeepsTheTokenOnlyHashedAndSealedWithItsAclEntryAndAudit) {
  CreateInput in = Input();
  in.password = "secret1";
  in.recipient_email = " \tAda@Example.COM\n";
  in.expires_at = clock_.Now() + 1h;
  in.max_uses = 3;
  const Link link = MustCreate(in);

  // Resolve turns away tokens outside 32 to 64 bytes before looking them up, so the length has to
  // stay in that range.
  EXPECT_EQ(link.token.size(), 43u);
  EXPECT_EQ(link.state, "active");
  EXPECT_EQ(link.recipient_email, "ada@example.com");
  // Open compares the recipient only inside its require_login branch, so a recipient without this
  // flag would not be enforced.
  EXPECT_TRUE(link.require_login);
  EXPECT_TRUE(link.has_password);
  EXPECT_EQ(link.node_name, "Trip");
  EXPECT_EQ(link.created_by_name, "alice");
  auto row = db_.pool->QueryRow("SELECT token_hash, token_enc, password_hash, label FROM share_links WHERE id = ?", link.id);
  ASSERT_TRUE(row);
  // Resolve finds a link by this same hash of the token, so the column and the function must
  // agree.
  EXPECT_EQ(row->Text(0), ids::Hash(link.token));
  EXPECT_EQ(row->Bytes(1).find(link.token), std::string::npos);
  EXPECT_TRUE(row->Text(2).starts_with("$argon2id$"));
  // A label that was not given is stored as NULL, not as an empty string.
  EXPECT_TRUE(row->IsNull(3));
  auto acl = db_.pool->QueryRow(
      "SELECT object_id, capabilities, effect, granted_by, expires_at FROM acl_entries "
      "WHERE subject_type = 'link' AND subject_id = ?", link.id);
  ASSERT_TRUE(acl);
  EXPECT_EQ(acl->Text(0), folder_.id);
  EXPECT_EQ(acl->Int(1), (authz::kView | authz::kDownload).bits);
  EXPECT_EQ(acl->Text(3), alice_.user_id);
  // The entry carries the link's own expiry, so the grant ends at the same instant as the link.
  EXPECT_EQ(acl->Time(4), in.expires_at);
  auto audit = db_.pool->QueryRow("SELECT details FROM audit_events WHERE action = 'link.create' AND object_id = ?", link.id);
  ASSERT_TRUE(audit);
  // The audit says that a password was set but must not contain the password itself.
  EXPECT_NE(audit->Text(0).find("\"password\":true"), std::string::npos);
  EXPECT_EQ(audit->Text(0).find("secret1"), std::string::npos);

  // JSON: keys in order, empty and zero values left out.
  const std::string json = boost::json::serialize(boost::json::value_from(link));
  EXPECT_TRUE(json.starts_with("{\"id\":")) << json;
  EXPECT_LT(json.find("\"token\""), json.find("\"capabilities\""));
  EXPECT_EQ(json.find("\"label\""), std::string::npos);
  EXPECT_EQ(json.find("\"max_downloads\""), std::string::npos);
  EXPECT_EQ(json.find("\"revoked_at\""), std::string::npos);
  EXPECT_NE(json.find("\"max_uses\":3"), std::string::npos);
  // Link carries password_hash in memory because Open verifies against it, so the conversion to
  // JSON has to leave it out.
  EXPECT_EQ(json.find("password_hash"), std::string::npos);
}

// What a creator holding `held` (with share) may put on a link.
TEST_F(LinkTest, CapabilityRulesCompareTheRequestedSetWithTheCreatorsRights) {
  struct Case {
    Capability requested;
    Capability held;
    const ErrorKind* refused;  // nullptr: created
    bool upload_only = false;
  };
  // Upload with share also lets a creator put view beside upload, yet view with download is
  // refused. A link counts as upload-only when it has upload without view: download and upload
  // together give true, view and upload give false. The last five rows hold kAll and still fail,
  // because an empty set and edit, delete, share or manage are outside what a link may carry at
  // all.
  const Case cases[] = {
      {authz::kDownload | authz::kUpload, authz::kUpload | authz::kShare, nullptr, true},
      {authz::kUpload, authz::kUpload | authz::kShare, nullptr, true},
      {authz::kView | authz::kUpload, authz::kUpload | authz::kShare, nullptr, false},
      {authz::kView | authz::kDownload, authz::kUpload | authz::kShare, &ErrCannotGrantMore},
      {authz::kPlay, authz::kView | authz::kShare, &ErrCannotGrantMore},
      {authz::kDownload, authz::kDownload | authz::kShare, nullptr},
      {authz::kView, authz::kDownload, &files::ErrDenied},  // no share right
      {Capability{}, authz::kAll, &ErrCannotGrantMore},
      {authz::kView | authz::kEdit, authz::kAll, &ErrCannotGrantMore},
      {authz::kView | authz::kDelete, authz::kAll, &ErrCannotGrantMore},
      {authz::kView | authz::kShare, authz::kAll, &ErrCannotGrantMore},
      {authz::kView | authz::kManage, authz::kAll, &ErrCannotGrantMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested.String() + " held " + c.held.String());
    // A new user for each row keeps the entries granted for earlier rows from adding to the rights
    // under test. The random suffix keeps the names apart.
    const authz::Subject carol = MakeUser("carol" + ids::New().substr(0, 8));
    Grant(carol, folder_.id, c.held);
    auto link = links_.Create("", "", {.subject = carol, .node_id = folder_.id, .capabilities = c.requested});
    if (!c.refused) {
      ASSERT_TRUE(link) << link.error().Message();
      EXPECT_EQ(link->upload_only, c.upload_only);
      EXPECT_EQ(link->caps, c.requested);  // stored unexpanded
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_TRUE(Refused(link, *c.refused)) << link.error().Message();
  }
  // The braces matter here: Input() without an argument would ask for view and download.
  auto empty = links_.Create("", "", Input(Capability{}));
  EXPECT_EQ(empty.error().Message(),
            "links: cannot grant more than you hold: links may grant view, preview, play, download and upload only");
}

// An unknown node, one that is visible but not shareable and one that is hidden all give the same
// error kind, so a caller cannot learn from the refusal whether a node exists.
TEST_F(LinkTest, NodesTheCreatorCannotShareLookAlike) {
  // The entry sits on the folder, and the second case asks for the file inside it, so bob's sight
  // of the file is inherited.
  Grant(bob_, folder_.id, authz::kView | authz::kDownload);
  const CreateInput cases[] = {
      {.subject = alice_, .node_id = ids::New(), .capabilities = authz::kView},
      {.subject = bob_, .node_id = file_.id, .capabilities = authz::kView},   // sees it, may not share
      {.subject = bob_, .node_id = Root(alice_).id, .capabilities = authz::kView},  // cannot see it
  };
  for (const auto& in : cases) {
    auto link = links_.Create("", "", in);
    ASSERT_FALSE(link);
    EXPECT_TRUE(Refused(link, files::ErrDenied)) << link.error().Message();
  }
}

TEST_F(LinkTest, CreateRefusesBadInputAndStoresNothing) {
  struct Case {
    std::string name;
    std::function<void(CreateInput&, Policy&)> change;
    const ErrorKind* kind;
    std::string message;  // empty: not checked
  };
  // Each row spoils an input that would otherwise be accepted. Two sit right on a limit: an expiry
  // equal to the current instant already counts as past, and the accented password is 2 + 2 + 1 =
  // 5 bytes, one short of the six required.
  const Case cases[] = {
      {"links off", [](CreateInput&, Policy& p) { p.public_links_enabled = false; }, &ErrNotAllowedByPolicy, ""},
      {"upload links off",
       [](CreateInput& in, Policy& p) {
         // The default input asks for view and download, so this row must ask for upload to bring
         // the upload policy into play.
         in.capabilities = authz::kUpload;
         p.allow_upload_links = false;
       },
       &ErrNotAllowedByPolicy, ""},
      {"password required", [](CreateInput&, Policy& p) { p.password_required = true; }, &ErrNotAllowedByPolicy,
       "links: not allowed by server policy: a password is required on this server"},
      {"expiry now", [this](CreateInput& in, Policy&) { in.expires_at = clock_.Now(); }, &ErrInvalidInput,
       "links: invalid input: expiry is in the past"},
      {"negative uses", [](CreateInput& in, Policy&) { in.max_uses = -1; }, &ErrInvalidInput, ""},
      {"negative downloads", [](CreateInput& in, Policy&) { in.max_downloads = -5; }, &ErrInvalidInput, ""},
      {"recipient without at", [](CreateInput& in, Policy&) { in.recipient_email = " ada.example.com\n"; },
       &ErrInvalidInput, "links: invalid input: recipient email"},
      {"password of 5 bytes", [](CreateInput& in, Policy&) { in.password = "abcde"; }, &ErrInvalidInput,
       "links: invalid input: link password must be at least 6 characters"},
      {"5 bytes in 3 characters", [](CreateInput& in, Policy&) { in.password = "\xc3\xa9\xc3\xa9\x61"; },
       &ErrInvalidInput, ""},
      {"upload-only on a file",
       [this](CreateInput& in, Policy&) {
         // Both changes are needed: the node has to be a file, and the set has to hold upload
         // without view.
         in.node_id = file_.id;
         in.capabilities = authz::kUpload;
       },
       &ErrInvalidInput, "links: invalid input: upload-only links need a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateInput in = Input();
    // The rows write into the live service's policy, so without this reset the first row's
    // switched-off links would refuse every later row for the wrong reason.
    links_.policy = Policy{};
    c.change(in, links_.policy);
    auto link = links_.Create("", "", in);
    ASSERT_FALSE(link);
    EXPECT_TRUE(Refused(link, *c.kind)) << link.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(link.error().Message(), c.message);
    }
  }
  // No create has succeeded in this test, so whole-table counts must be zero. A refusal that came
  // after a write without undoing it would show here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM share_links"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries WHERE subject_type = 'link'"), 0);
}

// The first two passwords sit exactly on the minimum: six ASCII letters, and three accented
// letters of two bytes each. The third shows that 10000 bytes are still accepted.
TEST_F(LinkTest, PasswordLengthCountsBytes) {
  for (const std::string& password : {std::string("abcdef"), std::string("\xc3\xa9\xc3\xa9\xc3\xa9"),
                                     std::string(10000, 'x')}) {
    CreateInput in = Input();
    in.password = password;
    auto link = links_.Create("", "", in);
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_TRUE(link->has_password);
  }
}

TEST_F(LinkTest, MaxLinkDaysCapsAndFillsTheExpiry) {
  links_.policy.max_link_days = 7;
  // Exact comparison works because the clock stands still between this line and the creates.
  const db::Instant cap = clock_.Now() + 7 * 24h;
  // With a cap in force, a link created without an expiry gets the cap instead of living without
  // end.
  EXPECT_EQ(MustCreate(Input()).expires, cap);
  CreateInput later = Input();
  later.expires_at = clock_.Now() + 30 * 24h;
  // A request for 30 days is cut to 7 without an error.
  EXPECT_EQ(MustCreate(later).expires, cap);
  CreateInput sooner = Input();
  sooner.expires_at = clock_.Now() + 1h;
  const Link link = MustCreate(sooner);
  EXPECT_EQ(link.expires, sooner.expires_at);
  // A zero instant asks to remove the expiry, while an absent field leaves it alone. Removal would
  // step round the cap, so it is refused.
  auto removed = links_.Update(link.id, "", "", {.subject = alice_, .expires_at = db::Instant()});
  EXPECT_TRUE(Refused(removed, ErrNotAllowedByPolicy));
}

TEST_F(LinkTest, ALinkWhoseSealedTokenNoLongerOpensIsShownWithoutIt) {
  const Link link = MustCreate(Input());
  // Only the sealed copy is overwritten. The stored hash is untouched, so the row differs from a
  // working link in nothing but a token that cannot be opened.
  ASSERT_TRUE(db_.pool->Exec("UPDATE share_links SET token_enc = ? WHERE id = ?", db::Blob{"\x01garbage-garbage-garbage-garbage"}, link.id));
  auto got = links_.GetForOwner(link.id, alice_);
  // Failure to decrypt costs the caller the token and not the link. If it were an error, one bad
  // row would also break the whole list below.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->token.empty());
  auto listed = links_.ListMine(alice_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().token.empty());
}

TEST_F(LinkTest, OnlyManagersSeeTokensAndChangeLinks) {
  // View and share let bob create and list links on the folder but not manage those of others.
  Grant(bob_, folder_.id, authz::kView | authz::kShare);
  const Link alices = MustCreate(Input());
  // The second apart gives the two links different creation times, which the newest-first check
  // below depends on.
  clock_.Advance(1s);
  const Link bobs = MustCreate({.subject = bob_, .node_id = folder_.id, .capabilities = authz::kView});

  auto listed = links_.ListForNode(folder_.id, bob_);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).id, bobs.id);  // newest first
  // In one list bob gets the token of the link he made, while alice's link is shown to him with an
  // empty one.
  EXPECT_FALSE(listed->at(0).token.empty());
  EXPECT_TRUE(listed->at(1).token.empty());

  // The refusals match the answer for an id that does not exist, so bob cannot tell from them that
  // he touched a real link.
  EXPECT_TRUE(Refused(links_.GetForOwner(alices.id, bob_), ErrNotFound));
  EXPECT_TRUE(Refused(links_.Update(alices.id, "", "", {.subject = bob_, .label = "mine"}), ErrNotFound));
  EXPECT_TRUE(Refused(links_.Revoke(alices.id, "", "", bob_), ErrNotFound));
  EXPECT_TRUE(Refused(links_.History(alices.id, 10, bob_), ErrNotFound));
  EXPECT_TRUE(Refused(links_.GetForOwner(ids::New(), alice_), ErrNotFound));

  authz::Subject admin = MakeUser("admin");
  admin.is_admin = true;
  EXPECT_FALSE(links_.GetForOwner(alices.id, admin)->token.empty());
  // The same administrator loses these rights as soon as the subject carries a profile.
  admin.profile = "tv";
  EXPECT_TRUE(Refused(links_.GetForOwner(alices.id, admin), ErrNotFound));
  EXPECT_TRUE(Refused(links_.ListAll("", admin), files::ErrDenied));
  // This subject has a link id and no user id: holding a link gives no right to manage it.
  authz::Subject visitor;
  visitor.link_id = alices.id;
  EXPECT_TRUE(Refused(links_.GetForOwner(alices.id, visitor), ErrNotFound));

  // This adds a second entry for bob next to the first. With manage he now reads the token of a
  // link he did not create.
  Grant(bob_, folder_.id, authz::kManage);
  EXPECT_EQ(links_.GetForOwner(alices.id, bob_)->token, alices.token);

  const authz::Subject carol = MakeUser("carol");
  EXPECT_TRUE(Refused(links_.ListForNode(folder_.id, carol), files::ErrDenied));
  // Having no links is an empty list, whereas listing a node one has no rights on is a refusal.
  auto mine = links_.ListMine(carol);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());
}

TEST_F(LinkTest, UpdateWritesOnlyWhatIsPresentAndKeepsTheAclEntryInStep) {
  CreateInput in = Input();
  // The password and the use limit are set so that the later update has something to clear.
  in.password = "secret1";
  in.max_uses = 5;
  const Link link = MustCreate(in);
  auto audits = [&] { return CountOf("SELECT COUNT(*) FROM audit_events WHERE action = 'link.update' AND object_id = ?", link.id); };

  // An update with no field present succeeds and returns the link with its token, but leaves no
  // audit event.
  auto same = links_.Update(link.id, "", "", {.subject = alice_});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->token, link.token);
  EXPECT_EQ(audits(), 0);

  auto labelled = links_.Update(link.id, "", "", {.subject = alice_, .label = "holiday"});
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->label, "holiday");
  EXPECT_EQ(audits(), 1);
  // A change of label is audited without details, unlike the change of rights and password below.
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM audit_events WHERE action = 'link.update' AND details IS NULL AND object_id = ?", link.id), 1);

  const db::Instant later = clock_.Now() + 48h;
  // Presence and value are separate things here: the empty password removes the password and zero
  // removes the use limit, while the label, not mentioned, is left alone.
  auto changed = links_.Update(link.id, "", "",
                               {.subject = alice_, .capabilities = authz::kView | authz::kPlay, .password = "",
                                .expires_at = later, .max_uses = 0});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_FALSE(changed->has_password);
  EXPECT_EQ(changed->max_uses, 0);
  // No limit is stored as NULL, which Open reads as 0 through COALESCE.
  EXPECT_TRUE(CountOf("SELECT max_uses IS NULL FROM share_links WHERE id = ?", link.id));
  EXPECT_EQ(changed->expires, later);
  // The entry must follow the link's rights and expiry, or the grant would differ from what the
  // link shows.
  auto acl = db_.pool->QueryRow("SELECT capabilities, expires_at FROM acl_entries WHERE subject_id = ?", link.id);
  ASSERT_TRUE(acl);
  EXPECT_EQ(acl->Int(0), (authz::kView | authz::kPlay).bits);
  EXPECT_EQ(acl->Time(1), later);
  // The link has two update events by now, so the order and the limit pick the later one.
  auto details = db_.pool->QueryRow(
      "SELECT details FROM audit_events WHERE action = 'link.update' AND object_id = ? ORDER BY id DESC LIMIT 1", link.id);
  ASSERT_TRUE(details);
  EXPECT_NE(details->Text(0).find("\"password_changed\":true"), std::string::npos) << details->Text(0);
  EXPECT_NE(details->Text(0).find("\"capabilities\":\"view,play\""), std::string::npos) << details->Text(0);

  auto unexpired = links_.Update(link.id, "", "", {.subject = alice_, .expires_at = db::Instant()});
  ASSERT_TRUE(unexpired);
  EXPECT_TRUE(unexpired->expires_at.empty());
  EXPECT_TRUE(CountOf("SELECT expires_at IS NULL FROM acl_entries WHERE subject_id = ?", link.id));
}

TEST_F(LinkTest, UpdateRefusesBadChangesAndWritesNothing) {
  CreateInput in = Input();
  // The recipient is there for the last row, which tries to drop the sign-in that a recipient
  // needs.
  in.recipient_email = "ada@example.com";
  const Link link = MustCreate(in);
  // The upload-only rule depends on the node, so that row needs a link on a file.
  const Link on_file = MustCreate({.subject = alice_, .node_id = file_.id, .capabilities = authz::kView});
  struct Case {
    std::string id;
    UpdateInput in;
    const ErrorKind* kind;
    std::string message;
  };
  const Case cases[] = {
      {link.id, {.subject = alice_, .capabilities = authz::kView | authz::kEdit}, &ErrCannotGrantMore,
       "links: cannot grant more than you hold"},
      {link.id, {.subject = alice_, .capabilities = Capability{}}, &ErrCannotGrantMore, ""},
      {on_file.id, {.subject = alice_, .capabilities = authz::kUpload}, &ErrInvalidInput,
       "links: invalid input: upload-only links need a folder"},
      {link.id, {.subject = alice_, .password = "12345"}, &ErrInvalidInput, ""},
      {link.id, {.subject = alice_, .expires_at = clock_.Now()}, &ErrInvalidInput,
       "links: invalid input: expiry is in the past"},
      {link.id, {.subject = alice_, .max_downloads = -1}, &ErrInvalidInput, ""},
      {link.id, {.subject = alice_, .require_login = false}, &ErrInvalidInput,
       "links: invalid input: a link with a recipient must require sign-in"},
  };
  for (const Case& c : cases) {
    auto updated = links_.Update(c.id, "", "", c.in);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(Refused(updated, *c.kind)) << updated.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(updated.error().Message(), c.message);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'link.update'"), 0);
  // Set only after the table, so that the rows above run under the default policy. Clearing is
  // then refused even though this link never had a password.
  links_.policy.password_required = true;
  EXPECT_TRUE(Refused(links_.Update(link.id, "", "", {.subject = alice_, .password = ""}), ErrNotAllowedByPolicy));
}

TEST_F(LinkTest, RevokeEndsSessionsAndTheGrantAndWritesOnce) {
  const Link link = MustCreate(Input());
  // Opens a viewer session, so that the revoke has a session row to delete.
  ASSERT_TRUE(Unlock(MustResolve(link), ""));
  authz::Subject admin = MakeUser("admin");
  admin.is_owner = true;
  ASSERT_TRUE(links_.Revoke(link.id, "", "", admin));
  // Revoking again succeeds but must not write a second audit event; the count of 1 below proves
  // it.
  ASSERT_TRUE(links_.Revoke(link.id, "", "", admin));
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_link_sessions WHERE link_id = ?", link.id), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM acl_entries WHERE subject_id = ?", link.id), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM audit_events WHERE action = 'link.revoke' AND object_id = ? "
                    "AND details LIKE '%\"by_admin\":true%'", link.id), 1);
  // The link's row outlives the revoke, so its owner can still read it and see its state.
  auto revoked = links_.GetForOwner(link.id, alice_);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->state, "revoked");
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM share_links WHERE revoked_by = ?", admin.user_id), 1);
}

TEST_F(LinkTest, StatesFollowTheClockAndTheCounters) {
  CreateInput in = Input();
  in.expires_at = clock_.Now() + 1h;
  in.max_downloads = 1;
  const Link link = MustCreate(in);
  // The visitor has no session id, so nothing is remembered per session and this one call uses up
  // the limit of 1.
  ASSERT_TRUE(links_.CountDownload(MustResolve(link), file_.id, {}));
  EXPECT_EQ(links_.GetForOwner(link.id, alice_)->state, "exhausted");
  // The clock now stands exactly on the expiry, which already counts as expired. The link is also
  // still exhausted, so expiry wins when both hold.
  clock_.Advance(1h);
  EXPECT_EQ(links_.GetForOwner(link.id, alice_)->state, "expired");
  // Both causes have to be lifted: a new expiry alone would leave one download counted against a
  // limit of 1.
  ASSERT_TRUE(links_.Update(link.id, "", "", {.subject = alice_, .expires_at = clock_.Now() + 1h, .max_downloads = 0}));
  EXPECT_EQ(links_.GetForOwner(link.id, alice_)->state, "active");
}

TEST_F(LinkTest, HistoryLimitsOutsideTheRangeReadTwoHundred) {
  const Link link = MustCreate(Input());
  // An empty visitor matters: with a session id, Record would keep one such row a minute, and
  // under the stopped clock 501 calls would leave one.
  for (int i = 0; i < 501; ++i) links_.Record(link, "list", "", {}, "");
  // A limit over 500 is not clamped to 500: 501 falls back to 200, just as 0 and -1 do.
  for (auto [limit, rows] : {std::pair{0, 200}, {-1, 200}, {501, 200}, {500, 500}, {7, 7}}) {
    auto history = links_.History(link.id, limit, alice_);
    ASSERT_TRUE(history);
    EXPECT_EQ(static_cast<int>(history->size()), rows) << limit;
  }
}

TEST_F(LinkTest, TheAdministratorsListFiltersOnlyTheThousandNewest) {
  const Link oldest = MustCreate(Input());
  ASSERT_TRUE(links_.Revoke(oldest.id, "", "", alice_));
  // Makes the revoked link strictly older than the thousand that follow.
  clock_.Advance(1s);
  for (int i = 0; i < 1000; ++i) {
    // Rows are inserted directly, with a new id in place of a token hash and a sealed token that
    // cannot be opened. They still have to appear in the lists.
    ASSERT_TRUE(db_.pool->Exec(
        "INSERT INTO share_links (id, node_id, created_by, token_hash, token_enc, capabilities, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, x'00', 1, ?, ?)",
        ids::New(), folder_.id, alice_.user_id, ids::New(), clock_.Now(), clock_.Now()));
  }
  authz::Subject owner = MakeUser("owner");
  owner.is_owner = true;
  auto all = links_.ListAll("", owner);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  // The state filter runs after the cut to a thousand rows, so the only revoked link, the 1001st
  // by age, is not found.
  auto revoked = links_.ListAll("revoked", owner);
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->empty());
  // The creator's own list has no such cut: 1000 inserted rows and the revoked link make 1001.
  EXPECT_EQ(links_.ListMine(alice_)->size(), 1001u);
}

TEST_F(LinkTest, FailedAttemptsCountsFailuresAndDenials) {
  const Link link = MustCreate(Input());
  links_.Record(link, "unlock_failed", "", {}, "");
  links_.Record(link, "denied", "", {}, "upload-only link");
  links_.Record(link, "download", "", {}, "");
  // The failed unlock and the denial count, the download does not.
  EXPECT_EQ(links_.FailedAttempts(link.id), 2);
  EXPECT_EQ(links_.FailedAttempts(ids::New()), 0);
}

}  // namespace
}  // namespace tallowmere::links::testing
