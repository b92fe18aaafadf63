/*
 * Sends requests to a server built on a test database and checks both the answers and the rows
 * left behind, covering guard incidents, lifting and blocking sessions, the activity list and
 * administrators' access grants. The shared fixture hands its own guard to the server, so a
 * suspension provoked by calling that guard directly shows up in later HTTP answers. The mail
 * tests put the same fixture on top of a mail server base, while the last test class builds on a
 * files fixture instead. Order matters inside a test, because sessions, incidents, grants and
 * audit rows from earlier requests are counted by later checks.
 */
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "guard/accounts.h"
#include "guard/guard.h"
#include "httpapi/accounts_fixture.h"
#include "httpapi/files_fixture.h"
#include "mail/mail.h"
#include "mail/smtp_server_fixture.h"

namespace tallowmere::httpapi {
namespace {

using testing::AccountsApiTestOn;
using testing::Call;
using testing::kPassword;
using testing::Received;

// Alice, Bob, an administrator and the owner, all signed in; a guard that
// suspends a session at its fourth deletion.
template <class Base>
class SafetyOn : public AccountsApiTestOn<Base> {
 protected:
  void SetUp() override {
    Base::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so without this
    // check the users below would be added to a setup that is not complete.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    owner_ = this->AddUser({.username = "owner", .roles = {"admin"}, .is_owner = true, .email = "owner@example.org"});
    admin_ = this->AddUser({.username = "admin", .roles = {"admin"}});
    alice_ = this->AddUser({.username = "alice", .email = "alice@example.org"});
    bob_ = this->AddUser({.username = "bob"});
    guard::Thresholds thresholds;
    // SuspendByDeleting makes at most four deletions, so raise its loop bound together with this
    // value or its assertion fails.
    thresholds.deletes = 4;
    // The wait hook returns at once, so a delay the guard asks for costs the tests no time.
    guard_ = guard::Guard::New(*this->db_.pool, thresholds, &suspender_, nullptr, log::New(this->log_, "debug", "json"),
                               "Fernholt", {.wait = [](std::chrono::nanoseconds, std::stop_token) {}});
    // The server gets a plain pointer, so the guard must exist before this call. A test that calls
    // MakeServer again has to pass the guard again or it gets a server without one.
    this->server_ = this->MakeServer([this](Deps& d) { d.guard = guard_.get(); });
  }

  Received As(const std::string& token, std::string method, std::string path, std::string body = "") {
    Call call(std::move(method), std::move(path));
    // An empty string means that no body is attached at all, which is what the GET, DELETE and
    // block requests rely on.
    if (!body.empty()) call.Body(std::move(body));
    return this->Serve(this->WithBearer(call, token));
  }

  // The result is dereferenced directly, so the token must still authenticate. A suspended session
  // does, but the id of a session about to be ended has to be read beforehand.
  std::string SessionID(const std::string& token) { return this->accounts_->Authenticate(token)->session.id; }

  // Deletes through `token`'s session until the guard suspends it.
  void SuspendByDeleting(const std::string& token) {
    // The guard is called directly instead of through a delete route, so the subject it judges is
    // assembled from the user, client profile and session behind the token.
    auto principal = this->accounts_->Authenticate(token).value();
    authz::Subject subject;
    subject.user_id = principal.user.id;
    subject.profile = principal.session.client_profile;
    subject.session_id = principal.session.id;
    bool refused = false;
    // Observe yields a false result when it refuses. With the threshold at 4, i runs from 0 to 3
    // and the loop stops at the first refusal, so nothing is observed after the suspension.
    for (int i = 0; i < 4 && !refused; ++i) refused = !guard_->Observe({}, subject, guard::kDelete, "node");
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(refused) << "the guard did not suspend";
  }

  boost::json::array Incidents(const std::string& token, const std::string& path) {
    Received r = As(token, "GET", path);
    // ASSERT cannot be used in a function that returns a value. If the answer has no incidents
    // array, as_array throws and gtest reports the exception as a failure.
    EXPECT_EQ(r.status, 200) << r.body;
    return this->Json(r)["incidents"].as_array();
  }

  // The defaults make a valid request, so a refusal case changes just the argument it is about.
  // Serializing an object also takes care of escaping the values.
  static std::string GrantBody(std::string_view user_id, std::string_view reason = "support ticket 4711",
                               std::string_view password = kPassword) {
    return boost::json::serialize(
        boost::json::object{{"user_id", user_id}, {"reason", reason}, {"password", password}});
  }

  users::User owner_, admin_, alice_, bob_;
  // The guard holds this object's address, so it is declared before guard_: members are destroyed
  // in reverse order and the guard goes first.
  guard::AccountsSuspender suspender_{*this->accounts_};
  std::unique_ptr<guard::Guard> guard_;
};

using SafetyEndpointsTest = SafetyOn<::testing::Test>;

TEST_F(SafetyEndpointsTest, UsersSeeTheirOwnIncidentsAndAdministratorsSeeAll) {
  const std::string alice = SignIn("alice"), bob = SignIn("bob"), admin = SignIn("admin");
  SuspendByDeleting(alice);
  SuspendByDeleting(bob);
  ASSERT_EQ(As(bob, "GET", "/api/v1/me").status, 200) << "a suspended session still reads";
  // Bob confirms from a second device, which resolves his incidents.
  const std::string bob_laptop = SignIn("bob");
  ASSERT_EQ(As(bob_laptop, "POST", "/api/v1/me/sessions/" + SessionID(bob) + "/this-was-me",
               R"({"password":"correct horse battery"})")
                .status,
            204);

  // Alice reads this list through the suspended session itself, since suspension leaves reading
  // open.
  boost::json::array mine = Incidents(alice, "/api/v1/me/incidents");
  ASSERT_FALSE(mine.empty());
  for (const auto& incident : mine) EXPECT_EQ(Text(incident.at("user_id")), alice_.id);
  EXPECT_EQ(mine[0].at("action"), "suspend") << "newest first";
  EXPECT_EQ(Text(mine[0].at("session_id")), SessionID(alice));

  boost::json::array all = Incidents(admin, "/api/v1/admin/incidents");
  // Without a filter the list covers the whole table, so Bob's resolved incidents are in it as
  // well.
  EXPECT_EQ(static_cast<int64_t>(all.size()), Count("SELECT COUNT(*) FROM guard_incidents"));
  EXPECT_EQ(Incidents(admin, "/api/v1/admin/incidents?open=true").size(), all.size()) << "only \"1\" filters";
  boost::json::array open = Incidents(admin, "/api/v1/admin/incidents?open=1");
  // Two sessions were suspended and one was confirmed by its user, which leaves one open.
  ASSERT_EQ(open.size(), 1u) << "Bob's suspension is resolved, throttles never count as open";
  EXPECT_EQ(Text(open[0].at("user_id")), alice_.id);
  EXPECT_EQ(open[0].at("action"), "suspend");

  // Reads passed on this suspended session above, so the refusal is about Alice not being an
  // administrator.
  EXPECT_EQ(As(alice, "GET", "/api/v1/admin/incidents").status, 403);
  EXPECT_EQ(Serve(Call("GET", "/api/v1/me/incidents")).status, 401);
}

TEST_F(SafetyEndpointsTest, WithoutAGuardTheIncidentListsAreEmpty) {
  // This server is built without the hook that SetUp uses, so it has no guard to ask.
  server_ = MakeServer();
  const std::string admin = SignIn("admin");
  for (const char* path : {"/api/v1/me/incidents", "/api/v1/admin/incidents?open=1"}) {
    Received r = As(admin, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    // The raw body is compared so that an empty list has to be an array and not null or a missing
    // key.
    EXPECT_EQ(r.body, "{\"incidents\":[]}\n") << path;
  }
}

TEST_F(SafetyEndpointsTest, ASuspendedSessionIsLiftedOnlyFromAnotherSessionWithThePassword) {
  const std::string phone = SignIn("alice"), laptop = SignIn("alice"), bob = SignIn("bob");
  SuspendByDeleting(phone);
  // The path names the phone's session; apart from the two cases that name other sessions, what
  // varies is who calls and with which body.
  const std::string path = "/api/v1/me/sessions/" + SessionID(phone) + "/this-was-me";
  const std::string right = R"({"password":"correct horse battery"})";
  // The requests are sent while this array is initialized, in the order written, and ExpectAnswers
  // only compares afterwards. The refusals must leave the suspension in place, because the lift
  // further down needs it.
  const testing::Expected cases[] = {
      {"through the suspended session", As(phone, "POST", path, right), 403, "session_suspended"},
      {"wrong password", As(laptop, "POST", path, R"({"password":"wrong"})"), 401, "invalid_credentials",
       "The password is incorrect."},
      {"the calling session itself", As(laptop, "POST", "/api/v1/me/sessions/" + SessionID(laptop) + "/this-was-me", right),
       400, "bad_request", "confirm from a different signed-in device"},
      {"a session that is not suspended", As(laptop, "POST", "/api/v1/me/sessions/" + SessionID(bob) + "/this-was-me", right),
       404, "not_found", "No suspended session with that id."},
      {"unknown key", As(laptop, "POST", path, R"({"password":"x","why":"y"})"), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
  };
  ExpectAnswers(cases);
  // Of the five refusals, one is recorded as a failed lift.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'guard.lift' AND result = 'failure'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM guard_incidents WHERE resolved_at IS NOT NULL"), 0) << "nothing resolved yet";

  // The same session and path as in the wrong password case, now with the right password.
  EXPECT_EQ(As(laptop, "POST", path, right).status, 204);
  // Blocking is a POST, the kind of request the phone was refused while suspended. It also ends
  // the phone's session, so it has to come after the lift.
  EXPECT_EQ(As(phone, "POST", "/api/v1/me/sessions/" + SessionID(phone) + "/block").status, 204)
      << "the lifted session writes again";
  // Counted after the block, so this also shows that blocking does not overwrite a resolution
  // already given.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM guard_incidents WHERE resolution = 'this_was_me'"),
            Count("SELECT COUNT(*) FROM guard_incidents"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'guard.lift' AND result = 'success'"), 1);
}

TEST_F(SafetyEndpointsTest, BlockingEndsTheSessionAndResolvesItsIncidents) {
  const std::string phone = SignIn("alice"), laptop = SignIn("alice"), bob = SignIn("bob");
  SuspendByDeleting(phone);
  // Both arguments are tokens; the target's is turned into its session id, so the target must
  // still be signed in when this is called.
  const auto block = [&](const std::string& token, const std::string& target) {
    return As(token, "POST", "/api/v1/me/sessions/" + SessionID(target) + "/block");
  };
  // A session of someone else and an id that does not exist get the same answer, so a caller
  // cannot find out which ids are in use.
  const testing::Expected cases[] = {
      {"another user's session", block(laptop, bob), 404, "not_found", "No such session."},
      {"an unknown id", As(laptop, "POST", "/api/v1/me/sessions/nope/block"), 404, "not_found", "No such session."},
  };
  ExpectAnswers(cases);
  EXPECT_EQ(As(bob, "GET", "/api/v1/me").status, 200) << "Bob's session stands";

  const std::string phone_id = SessionID(phone);
  EXPECT_EQ(block(laptop, phone).status, 204);
  // A blocked session is gone and gets 401 even for reading, whereas a suspended one could still
  // read.
  EXPECT_EQ(As(phone, "GET", "/api/v1/me").status, 401);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM guard_incidents WHERE resolution = 'blocked'"),
            Count("SELECT COUNT(*) FROM guard_incidents"));
  // The two counts above would also be equal if the table were empty, so this makes sure there was
  // something to resolve.
  EXPECT_GT(Count("SELECT COUNT(*) FROM guard_incidents"), 0);

  // Unlike the confirmation, which insists on a different session, blocking accepts the session
  // that makes the call.
  EXPECT_EQ(block(laptop, laptop).status, 204) << "the calling session may block itself";
  EXPECT_EQ(As(laptop, "GET", "/api/v1/me").status, 401);
}

class ActivityTest : public SafetyEndpointsTest {
 protected:
  // A folder of Alice's that she shares with Bob.
  void SetUp() override {
    // Runs first because the folder below needs Alice's id and the database.
    SafetyEndpointsTest::SetUp();
    // This row makes Alice the owner of the node that the recorded events name. The other id used
    // in the tests, n-bob, gets no row.
    ASSERT_TRUE(db_.pool->Exec(
        "INSERT INTO nodes (id, owner_id, kind, name, is_root, created_at, updated_at) "
        "VALUES ('n-alice', ?, 'folder', 'Shared', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        alice_.id));
  }

  void Record(const users::User& actor, std::string action, std::string object_type, std::string object_id) {
    // Writes the audit row without carrying out the action, so a test can place any event before,
    // during or after a grant.
    ASSERT_TRUE(audit::Record(*db_.pool, {.actor_user_id = actor.id,
                                          .action = std::move(action),
                                          .object_type = std::move(object_type),
                                          .object_id = std::move(object_id),
                                          .result = audit::kSuccess}));
  }

  // The events by action, the newest of each.
  static std::map<std::string, boost::json::object> ByAction(const boost::json::array& events) {
    std::map<std::string, boost::json::object> found;
    // try_emplace keeps the first event it sees for an action. The activity list comes newest
    // first, so of two logins the later one stays.
    for (const auto& event : events) found.try_emplace(Text(event.at("action")), event.as_object());
    return found;
  }
};

TEST_F(ActivityTest, EventsShowWhoActedAndWhetherAnAdministratorOpenedTheFiles) {
  const std::string alice = SignIn("alice"), admin = SignIn("admin");
  Record(bob_, "node.rename", "node", "n-alice");          // a user Alice shares with
  Record(admin_, "admin.user_update", "user", alice_.id);  // an administrator without a grant
  // Written without the helper, which needs a user, because this event has no actor.
  ASSERT_TRUE(audit::Record(*db_.pool, {.action = "retention.purge", .object_type = "node", .object_id = "n-alice",
                                        .result = audit::kSuccess}));
  // The grant made through the endpoint adds the admin.content_access event expected below, and it
  // opens the period in which the administrator's acts are flagged.
  Received granted = As(admin, "POST", "/api/v1/admin/access-grants", GrantBody(alice_.id));
  ASSERT_EQ(granted.status, 201) << granted.body;
  Record(admin_, "node.download", "node", "n-alice");  // under the grant
  Record(bob_, "node.trash", "node", "n-alice");       // Bob, while the grant runs
  // Revoking ends that period, so it must happen before the next event is recorded.
  ASSERT_EQ(As(admin, "DELETE", "/api/v1/admin/access-grants/" + Text(Json(granted)["id"])).status, 204);
  Record(admin_, "admin.user_disable", "user", alice_.id);  // after the grant ended
  Record(bob_, "node.rename", "node", "n-bob");             // nothing of Alice's

  Received r = As(alice, "GET", "/api/v1/me/activity");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object body = Json(r);
  const boost::json::array& list = body["events"].as_array();
  std::map<std::string, boost::json::object> events = ByAction(list);
  // The flag needs both an administrator as actor and a running grant. The update before the grant
  // and the disabling after it are false, and so is Bob's trashing during it, while the download
  // under the grant is true.
  struct Case {
    std::string action;
    bool by_admin;
  } cases[] = {
      {"node.rename", false},          {"admin.user_update", false}, {"retention.purge", false},
      {"admin.content_access", true},  {"node.download", true},      {"node.trash", false},
      {"admin.user_disable", false},   {"auth.login", false},
  };
  for (const Case& c : cases) {
    // A missing action has to stop the test here, because operator[] on the next line would add an
    // empty object for it.
    ASSERT_TRUE(events.contains(c.action)) << c.action << " in " << r.body;
    EXPECT_EQ(events[c.action]["by_admin"], c.by_admin) << c.action;
  }
  EXPECT_FALSE(events.contains("auth.session_issued")) << "sign-ins would drown the list";
  for (const auto& event : list) {
    // Events without an object leave the key out, so its absence is accepted as well.
    const boost::json::value* object = event.as_object().if_contains("object_id");
    EXPECT_TRUE(!object || *object != "n-bob") << "Bob's own folder";
  }
  // The rename of n-bob was recorded later still, but it is not in Alice's list, so the disabling
  // comes first.
  EXPECT_EQ(list[0].at("action"), "admin.user_disable") << "newest first";

  // One event in full, keys in order; the empty ones left out.
  const std::string purge = boost::json::serialize(events["retention.purge"]);
  // The time differs from run to run, so the comparison starts at the actor and the beginning is
  // checked separately below. Boost.JSON objects keep insertion order, which makes the key order
  // testable.
  EXPECT_EQ(purge.substr(purge.find("\"actor\"")),
            R"("actor":"","action":"retention.purge","object_type":"node","object_id":"n-alice","result":"success",)"
            R"("details":"{}","by_admin":false})");
  EXPECT_TRUE(purge.starts_with(R"({"at":")")) << purge;
  EXPECT_EQ(Text(events["auth.login"]["ip"]), "192.0.2.10");
  // The details are JSON text inside a string, so the reason is looked for as quoted text and not
  // as a key of the event.
  EXPECT_NE(Text(events["admin.content_access"]["details"]).find("\"reason\":\"support ticket 4711\""),
            std::string::npos);

  // The grant was revoked before this request and is still reported, so the user learns of past
  // access too.
  const boost::json::array& notice = body["admin_access"].as_array();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(Text(notice[0].at("admin_id")), admin_.id);
  EXPECT_EQ(notice[0].at("revoked"), true);

  // Bob sees his own acts on Alice's folder, not her account's events.
  boost::json::object bobs = Json(As(SignIn("bob"), "GET", "/api/v1/me/activity"));
  std::map<std::string, boost::json::object> seen = ByAction(bobs["events"].as_array());
  // Bob does not own the folder, so this event is listed because he was its actor.
  EXPECT_TRUE(seen.contains("node.trash"));
  EXPECT_FALSE(seen.contains("admin.user_update"));
  // Nobody was granted access to Bob's files, which gives an empty array. The next test shows null
  // for the case where the grants cannot be read.
  EXPECT_EQ(bobs["admin_access"], boost::json::array{});
}

TEST_F(ActivityTest, AFailedQueryIsAnInternalErrorAndMissingGrantsLeaveTheNoticeNull) {
  const std::string alice = SignIn("alice");
  // Renaming the table makes the query for grants fail while the audit events stay readable.
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE admin_access_grants RENAME TO grants_away"));
  Received r = As(alice, "GET", "/api/v1/me/activity");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object body = Json(r);
  // Null tells the reader that the grants are unknown, where an empty array would claim there were
  // none. The request as a whole still succeeds.
  EXPECT_TRUE(body["admin_access"].is_null());
  EXPECT_FALSE(body["events"].as_array().empty());

  // With the events gone as well there is nothing left to answer with, so the request fails, and
  // its text does not mention the database.
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE audit_events RENAME TO audit_away"));
  Received failed = As(alice, "GET", "/api/v1/me/activity");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(DetailOf(failed), "Something went wrong.");
}

TEST_F(SafetyEndpointsTest, AdministratorsGrantListAndRevokeAccess) {
  const std::string admin = SignIn("admin"), owner = SignIn("owner"), alice = SignIn("alice");
  // The owner has the administrator role, so the refusal of this session below is due to its TV
  // profile.
  const std::string tv = SignIn("owner", "tv");
  const std::string grants = "/api/v1/admin/access-grants";
  // The reason is trimmed before it is measured: two blanks, 7 characters and three blanks make 12
  // bytes but count as 7, one short of the minimum of 8.
  const testing::Expected refusals[] = {
      {"a 7-byte reason", As(admin, "POST", grants, GrantBody(alice_.id, "1234567")), 400, "bad_request",
       "a reason of at least 8 characters is required"},
      {"a reason of blanks", As(admin, "POST", grants, GrantBody(alice_.id, "  1234567   ")), 400, "bad_request",
       "a reason of at least 8 characters is required"},
      {"wrong password", As(admin, "POST", grants, GrantBody(alice_.id, "support ticket", "wrong")), 401,
       "invalid_credentials", "The password is incorrect."},
      {"own files", As(admin, "POST", grants, GrantBody(admin_.id)), 400, "bad_request",
       "you already have access to your own files"},
      {"the owner's files", As(admin, "POST", grants, GrantBody(owner_.id)), 400, "bad_request",
       "the owner's files cannot be accessed by other administrators"},
      {"unknown user", As(admin, "POST", grants, GrantBody("nobody")), 400, "bad_request", "user not found"},
      {"a TV session", As(tv, "POST", grants, GrantBody(alice_.id)), 403, "forbidden"},
      {"a user", As(alice, "POST", grants, GrantBody(bob_.id)), 403, "forbidden"},
      {"unknown key", As(admin, "POST", grants, R"({"user_id":"x","hours":2})"), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
      {"list by a user", As(alice, "GET", grants), 403, "forbidden"},
  };
  ExpectAnswers(refusals);
  // None of the refused requests left a grant behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM admin_access_grants"), 0);

  Received created = As(admin, "POST", grants, GrantBody(alice_.id, "  restore a lost album  "));
  ASSERT_EQ(created.status, 201) << created.body;
  boost::json::object grant = Json(created);
  EXPECT_EQ(Text(grant["user_id"]), alice_.id);
  EXPECT_EQ(Text(grant["admin_id"]), admin_.id);
  // The reason is stored without its surrounding blanks, the same form that the length check uses.
  EXPECT_EQ(grant["reason"], "restore a lost album");
  EXPECT_EQ(grant["revoked"], false);
  EXPECT_EQ(As(owner, "POST", grants, GrantBody(bob_.id)).status, 201);

  Received listed = As(admin, "GET", grants);
  ASSERT_EQ(listed.status, 200);
  // The list covers grants of all administrators: the owner's for Bob comes first and the
  // administrator's older one for Alice second.
  boost::json::array list = Json(listed)["grants"].as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Text(list[0].at("user_id")), bob_.id) << "newest first";
  EXPECT_EQ(list[1].at("admin_name"), "admin");

  const std::string one = grants + "/" + Text(grant["id"]);
  // The order of these requests matters. The user's refused attempt must leave the grant alive for
  // the revoke to succeed, and only then can the second revoke find nothing.
  const testing::Expected revokes[] = {
      {"by a user", As(alice, "DELETE", one), 403, "forbidden"},
      {"revoke", As(admin, "DELETE", one), 204},
      {"revoke twice", As(admin, "DELETE", one), 404, "not_found", "No such grant."},
      {"unknown", As(admin, "DELETE", grants + "/nope"), 404, "not_found", "No such grant."},
  };
  ExpectAnswers(revokes);
  // A revoked grant stays in the list at its old place and is only marked.
  EXPECT_EQ(Json(As(admin, "GET", grants))["grants"].as_array()[1].at("revoked"), true);
  // Of the four DELETE requests only the successful one is audited as a revocation.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'admin.content_access_revoked'"), 1);
}

// The notice to the user through a real SMTP server.
class GrantMailTest : public SafetyOn<mail::SmtpServerTest> {
 protected:
  void SetUp() override {
    SafetyOn<mail::SmtpServerTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Created after the base is set up, because it needs the database pool and the port of the
    // running mail server.
    mail_ = std::make_unique<mail::Service>(*db_.pool, &ring_, OptionsFor(StartTlsPort()));
    ASSERT_TRUE(mail_->Set(AccountSettings()));
    // The server made by the base SetUp has no mail service, so it is replaced, and the guard has
    // to be passed a second time.
    server_ = MakeServer([this](Deps& d) {
      d.mail = mail_.get();
      d.guard = guard_.get();
      d.config.branding.product_name = "Hearth";
    });
  }

  // The server holds a plain pointer to this, so replace the server before letting go of the
  // service.
  std::unique_ptr<mail::Service> mail_;
};

TEST_F(GrantMailTest, TheUserIsToldWhyAnAdministratorMayReadTheirFiles) {
  const std::string admin = SignIn("admin");
  ASSERT_EQ(As(admin, "POST", "/api/v1/admin/access-grants", GrantBody(alice_.id, " lost album ")).status, 201);
  // Received is an inherited method in this class and hides the response type of the same name
  // that other tests use.
  std::vector<std::string> received = Received();
  ASSERT_EQ(received.size(), 1u);
  const std::string& message = received[0];
  EXPECT_NE(message.find("X-Test-Rcpt-To: alice@example.org\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Subject: [Hearth] An administrator accessed your files\r\n"), std::string::npos)
      << message;
  // Adding 4 skips the blank line that ends the headers, so the whole body is compared, with the
  // reason trimmed.
  EXPECT_EQ(message.substr(message.find("\r\n\r\n") + 4),
            "An administrator opened read access to your files for one hour.\r\n\r\nReason given: lost album\r\n\r\n"
            "This is recorded in your account's activity (Account \u2192 Activity). If you did not expect it, "
            "contact the server owner.\r\n");

  ASSERT_EQ(As(admin, "POST", "/api/v1/admin/access-grants", GrantBody(bob_.id)).status, 201);
  // The method returns all messages so far, so an unchanged count means that nothing was sent for
  // Bob, whose account was created without an address.
  EXPECT_EQ(Received().size(), 1u) << "Bob has no address";
}

TEST_F(GrantMailTest, WithoutWorkingMailTheGrantStillStands) {
  const std::string admin = SignIn("admin");
  struct Case {
    std::string what;
    std::function<void()> arrange;
  } cases[] = {
      {"server unreachable",
       [&] {
         // Nothing is expected to listen on port 1, so connecting fails even though the settings
         // are complete; they are copied from the working service.
         auto unreachable = std::make_unique<mail::Service>(*db_.pool, &ring_, OptionsFor(1));
         ASSERT_TRUE(unreachable->Set(mail_->Get().value()));
         // The server is switched over before the old service is destroyed by the assignment to
         // mail_. Moving the unique_ptr does not move the service, so the pointer given to the
         // server stays valid.
         server_ = MakeServer([&](Deps& d) { d.mail = unreachable.get(); });
         mail_ = std::move(unreachable);
       }},
      {"mail not configured", [&] { ASSERT_TRUE(mail_->Clear()); }},
  };
  // The cases run in order: the second clears the settings of the unreachable service that the
  // first one put into mail_.
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(As(admin, "POST", "/api/v1/admin/access-grants", GrantBody(alice_.id)).status, 201) << c.what;
  }
  EXPECT_TRUE(Received().empty());
  // One grant for each case, which also shows that a second grant for the same user is accepted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM admin_access_grants"), 2);
}

class AdminUserRootTest : public testing::FilesApiTest {
 protected:
  Received RootOf(const testing::Member& who, const testing::Member& of) {
    return As(who, Call("GET", "/api/v1/admin/users/" + of.user.id + "/root"));
  }
  Received Grant(const testing::Member& admin, const testing::Member& of) {
    return As(admin, Call("POST", "/api/v1/admin/access-grants")
                         .Body(boost::json::serialize(boost::json::object{
                             {"user_id", of.user.id}, {"reason", "recover a lost album"}, {"password", kPassword}})));
  }
};

TEST_F(AdminUserRootTest, OnlyALiveGrantOfTheCallerOpensTheUsersRoot) {
  const testing::Member admin = SignedIn("admin", {"admin"}), other = SignedIn("other", {"admin"});
  const testing::Member alice = SignedIn("alice"), bob = SignedIn("bob");
  const std::string kNoGrant = "No active access grant for that user.";
  // Both are 403, so the text has to tell a missing grant from a missing administrator role.
  ExpectAnswers(std::vector<testing::Expected>{
      {"no grant", RootOf(admin, alice), 403, "forbidden", kNoGrant},
      {"a user", RootOf(bob, alice), 403, "forbidden", "Administrator access is required."},
  });

  Received granted = Grant(admin, alice);
  ASSERT_EQ(granted.status, 201) << granted.body;
  Received opened = RootOf(admin, alice);
  ASSERT_EQ(opened.status, 200) << opened.body;
  boost::json::object body = Json(opened);
  // Root is called after the endpoint, so the root that the endpoint handed out must be the one
  // Alice gets herself.
  EXPECT_EQ(Text(body["root_id"]), Root(alice).id) << "the root made on first use is the user's own";
  EXPECT_EQ(body["grant"].at("id"), Json(granted)["id"]);
  EXPECT_EQ(Text(body["grant"].at("user_id")), alice.user.id);

  // A grant is tied to both sides: it helps neither another administrator nor the same one with
  // another user.
  ExpectAnswers(std::vector<testing::Expected>{
      {"another administrator", RootOf(other, alice), 403, "forbidden", kNoGrant},
      {"another user", RootOf(admin, bob), 403, "forbidden", kNoGrant},
  });
  // Moves the only grant so far into the past instead of waiting for it to run out.
  ASSERT_TRUE(db_.pool->Exec("UPDATE admin_access_grants SET expires_at = '2001-01-01T00:00:00Z'"));
  EXPECT_EQ(RootOf(admin, alice).status, 403) << "expired";

  ASSERT_EQ(Grant(admin, alice).status, 201);
  ASSERT_EQ(RootOf(admin, alice).status, 200);
  // Alice now has two live grants for this administrator, and either would open her root.
  const std::string live = Text(Json(Grant(admin, alice))["id"]);
  // The others are marked as revoked directly in the database, so the DELETE below takes away the
  // last live grant and the refusal that follows can be put down to it.
  ASSERT_TRUE(db_.pool->Exec("UPDATE admin_access_grants SET revoked_at = expires_at WHERE id <> ?", live));
  ASSERT_EQ(As(admin, Call("DELETE", "/api/v1/admin/access-grants/" + live)).status, 204);
  EXPECT_EQ(RootOf(admin, alice).status, 403) << "revoked";
}

}  // namespace
}  // namespace tallowmere::httpapi
