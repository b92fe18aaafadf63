// The API server: every request the listeners accept passes its global
// middleware chain and its route table.
//
//   auto server = TRY(httpapi::New(std::move(deps)));
//   manager.Run(stop, server->Handler());
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authz/engine.h"
#include "config/config.h"
#include "files/files.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "httpapi/rate_limiter.h"
#include "kernel/error.h"
#include "kernel/gate.h"
#include "kernel/netaddr.h"
#include "log/log.h"
#include "netcfg/netcfg.h"

namespace tallowmere {
namespace db { class Pool; }
namespace auth { class Service; struct IssuedSession; struct Client; struct AccessGrant; struct Principal; }
namespace files { class Service; struct Node; }
namespace blobs { class Pending; }
namespace uploads { class Service; }
namespace media { class Service; struct CacheFile; struct Metadata; struct Decision; }
namespace jobs { class Runner; }
namespace backup { class Progress; }
namespace links { class Service; struct Link; struct ViewerSession; struct Opened; }
namespace setup { class Service; }
namespace health { struct Checker; }
namespace mail { class Service; }
namespace exposure { struct Checker; }
namespace update { class Service; }
namespace alerts { class Service; }
namespace identity { class Identity; struct Publisher; }
namespace scan { struct Scanner; }
namespace keys { class Ring; }
namespace guard { class Guard; }
namespace importer { class Importer; }
namespace netmgr { class Manager; struct LocalNameSet; }
namespace tlsca { class CA; }
}  // namespace tallowmere

namespace tallowmere::httpapi {

// A network view that only reports settings was asked to change them.
inline const ErrorKind ErrNetworkReadOnly{"httpapi: the network settings cannot be changed here"};

// The listener manager as the frame sees it. A view that only reports
// settings overrides the first two; the manager's adapter (ManagerNetwork)
// overrides all.
class Network {
 public:
  virtual ~Network() = default;
  // "http", "proxy", "https-local" or "https-domain".
  virtual std::string EffectiveMode() const = 0;
  // The address the network settings publish the server under, or "".
  virtual std::string EffectivePublicURL() const = 0;
  // The URLs under which the phone and TV apps may reach the server.
  virtual std::vector<std::string> AppAddresses() const { return {}; }

  // The settings in force.
  virtual netcfg::Effective Effective() const;
  // Stores the settings, or removes them for the configuration's defaults;
  // the listeners restart shortly after.
  virtual Result<netcfg::Effective> Apply(const netcfg::Settings& settings);
  virtual Result<netcfg::Effective> Reset();
  // The local certificate authority, made on first use.
  virtual Result<std::shared_ptr<tlsca::CA>> CA();
  // The authority when it exists already, else null; never writes keys.
  virtual Result<std::shared_ptr<tlsca::CA>> ExistingCA() { return std::shared_ptr<tlsca::CA>(); }
  // What the local certificate covers under these settings.
  virtual netmgr::LocalNameSet LocalNames(const netcfg::Effective& eff) const;
  // The error of the last listener start, when it failed.
  virtual std::optional<Error> LastError() const { return std::nullopt; }
};

// Everything the server and its endpoints use. Services are not owned and
// outlive the server; a null service leaves its route group out.
struct Deps {
  config::Config config;
  db::Pool* db = nullptr;
  auth::Service* auth = nullptr;
  std::optional<log::Logger> logger;  // none: the process's logger on standard error
  std::string version;
  bool passkeys_enabled = false;
  files::Service* files = nullptr;
  uploads::Service* uploads = nullptr;
  media::Service* media = nullptr;
  jobs::Runner* jobs = nullptr;
  const backup::Progress* backup_progress = nullptr;
  links::Service* links = nullptr;
  setup::Service* setup = nullptr;
  health::Checker* health = nullptr;
  mail::Service* mail = nullptr;
  Network* network = nullptr;
  exposure::Checker* exposure = nullptr;
  update::Service* updates = nullptr;
  alerts::Service* alerts = nullptr;
  identity::Identity* identity = nullptr;
  identity::Publisher* directory = nullptr;
  scan::Scanner* scanner = nullptr;
  keys::Ring* ring = nullptr;
  guard::Guard* guard = nullptr;
  importer::Importer* importer = nullptr;
  http::Handler web;  // empty: nothing is mounted at "/"
};

class Server;
struct LinkContext;

// Fails with the parse error of the first bad security.trusted_proxies entry.
Result<std::unique_ptr<Server>> New(Deps deps);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The global chain around the route table; serves until shutdown.
  http::Handler Handler() const;
  // Whether passkey sign-in can be offered now; set on network changes.
  void SetPasskeys(bool enabled) { passkeys_.store(enabled); }

  // The client's address: the connection's peer, or the last address that a
  // trusted proxy added to "X-Forwarded-For". The rate limits key on it and
  // audit rows record it.
  std::string ClientIP(const http::Request& req) const;
  // Whether a trusted proxy named a client other than the peer.
  bool TrustedPeer(const http::Request& req) const;
  bool IsTrustedProxy(const IPAddress& address) const;
  bool IsTrustedProxy(std::string_view peer_ip) const;
  // Whether cookies set on this response carry the Secure attribute.
  bool CookieSecure(const http::Request& req) const;
  // Whether the client reached us over HTTPS: on this connection, or as a
  // trusted proxy's "X-Forwarded-Proto" says.
  bool ViaHTTPS(const http::Request& req) const;

  // Route middleware: the sign-in budget per client address, and the
  // larger one of public reads.
  http::Handler RateLimited(http::Handler next);
  http::Handler PublicLimited(http::Handler next);
  // What a suspended session may do on a route: read, or also sign out,
  // which its own message offers.
  enum class WhileSuspended { kRead, kReadAndSignOut };
  // Route middleware: a valid session by bearer token or cookie, whose
  // principal PrincipalOf then gives.
  http::Handler Authenticated(http::Handler next, WhileSuspended suspended = WhileSuspended::kRead) const;

  // The client address and user agent that services write into audit rows.
  auth::Client ClientOf(const http::Request& req) const;
  // The address clients reach this server under, without a trailing "/":
  // the network's public URL, else the configured one, else the scheme and
  // Host of the request. Device sign-in and join links start with it.
  std::string PublicBase(const http::Request& req) const;

  // Re-checks the signed-in user's password before a sensitive change;
  // answers the refusal itself and gives false when the handler must stop.
  bool StepUp(const http::Request& req, http::ResponseWriter& w, std::string_view password) const;
  // False, with the refusal answered, for a "tv" session, which may not
  // add a passkey or an authenticator app.
  bool MayAddSignInMethod(const http::Request& req, http::ResponseWriter& w) const;

  // The authorization subject of a request: the visitor of a public link
  // route, else the signed-in principal with its groups; authz::ErrDenied
  // without either.
  Result<authz::Subject> Subject(const http::Request& req) const;
  // The same without the groups, for a caller that reads them with the
  // rights.
  Result<authz::Subject> PresentedSubject(const http::Request& req) const;
  // Exactly one problem response for an error of the file tree, the blob
  // store, the guard or the engine; anything else is logged and answered
  // 500. The other areas' error tables fall back to it.
  void FileError(http::ResponseWriter& w, const Error& error) const;
  // The same for the resumable upload service, falling back to FileError.
  void UploadError(http::ResponseWriter& w, const Error& error) const;

  // One audit row for the request's principal, outside any transaction; a
  // failure is logged and the request goes on.
  void Audit(const http::Request& req, std::string_view action, std::string_view object_type,
             std::string_view object_id, std::map<std::string, boost::json::value> details = {}) const;

 private:
  using Endpoint = void (Server::*)(http::Request&, http::ResponseWriter&) const;
  friend Result<std::unique_ptr<Server>> New(Deps deps);
  explicit Server(Deps deps);

  Status Routes();
  http::Handler Bind(Endpoint endpoint) const;
  void HandleReady(http::ResponseWriter& w) const;
  void HandleVersion(http::ResponseWriter& w) const;

  // Sign-in and account endpoints (account_endpoints.cpp).
  // The last steps of every sign-in: the session answered, with its token in
  // the "tm_session" cookie for the web profile and in the body otherwise.
  void IssueSession(const http::Request& req, http::ResponseWriter& w, const auth::IssuedSession& issued) const;
  void SetSessionCookie(const http::Request& req, http::ResponseWriter& w, const auth::IssuedSession& issued) const;
  void HandleLogin(http::Request& req, http::ResponseWriter& w) const;
  void HandleLogout(http::Request& req, http::ResponseWriter& w) const;
  void HandleMe(http::Request& req, http::ResponseWriter& w) const;
  void HandleSessions(http::Request& req, http::ResponseWriter& w) const;
  void HandleSessionRevoke(http::Request& req, http::ResponseWriter& w) const;
  void HandlePasswordChange(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminSummary(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminUsers(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminUserCreate(http::Request& req, http::ResponseWriter& w) const;

  // Logs the error under `message` and answers 500 "internal_error".
  void InternalError(http::ResponseWriter& w, std::string_view message, const Error& error) const;

  // Second-factor endpoints (second_factor_endpoints.cpp).
  void HandleMFA(http::Request& req, http::ResponseWriter& w) const;
  void HandleMFAStatus(http::Request& req, http::ResponseWriter& w) const;
  void HandleTOTPBegin(http::Request& req, http::ResponseWriter& w) const;
  void HandleTOTPConfirm(http::Request& req, http::ResponseWriter& w) const;
  void HandleTOTPDisable(http::Request& req, http::ResponseWriter& w) const;
  void HandleRecoveryCodes(http::Request& req, http::ResponseWriter& w) const;

  // Passkey endpoints (passkey_endpoints.cpp).
  void HandlePasskeyLoginBegin(http::Request& req, http::ResponseWriter& w) const;
  void HandlePasskeyLoginFinish(http::Request& req, http::ResponseWriter& w) const;
  void HandlePasskeyList(http::Request& req, http::ResponseWriter& w) const;
  void HandlePasskeyRegisterBegin(http::Request& req, http::ResponseWriter& w) const;
  void HandlePasskeyRegisterFinish(http::Request& req, http::ResponseWriter& w) const;
  void HandlePasskeyDelete(http::Request& req, http::ResponseWriter& w) const;

  // Device sign-in endpoints (device_endpoints.cpp).
  void HandleDeviceStart(http::Request& req, http::ResponseWriter& w) const;
  void HandleDevicePoll(http::Request& req, http::ResponseWriter& w) const;
  void HandleDeviceLookup(http::Request& req, http::ResponseWriter& w) const;
  void HandleDeviceApprove(http::Request& req, http::ResponseWriter& w) const;
  void HandleDeviceDeny(http::Request& req, http::ResponseWriter& w) const;

  // Content and upload endpoints (content_endpoints.cpp, upload_endpoints.cpp).
  Status ContentRoutes();
  void HandleContent(http::Request& req, http::ResponseWriter& w) const;
  void HandleFolderArchive(http::Request& req, http::ResponseWriter& w, const files::Node& folder,
                           const authz::Subject& subject) const;
  // The body of a one-request upload within storage.max_simple_upload_bytes;
  // a declared length over it is refused before a byte is read.
  Result<blobs::Pending> ReceiveWhole(http::Request& req) const;
  void HandleUploadSimple(http::Request& req, http::ResponseWriter& w) const;
  void HandleUploadCreate(http::Request& req, http::ResponseWriter& w) const;
  void HandleUploadStatus(http::Request& req, http::ResponseWriter& w) const;
  void HandleUploadChunk(http::Request& req, http::ResponseWriter& w) const;
  void HandleUploadComplete(http::Request& req, http::ResponseWriter& w) const;
  void HandleUploadAbort(http::Request& req, http::ResponseWriter& w) const;

  // Invitation and registration endpoints (invitation_endpoints.cpp).
  bool RegistrationOpen() const;
  // Mails the join link when the invitation has an address and mail is
  // set up; whether the mail was handed over.
  bool MailInvitation(std::string_view email, std::string_view link, std::string_view note) const;
  // The answer to a failed account creation by an anonymous client.
  void NewAccountRefused(http::ResponseWriter& w, std::string_view message, const Error& error) const;
  void HandleInvitationsList(http::Request& req, http::ResponseWriter& w) const;
  void HandleInvitationCreate(http::Request& req, http::ResponseWriter& w) const;
  void HandleInvitationRevoke(http::Request& req, http::ResponseWriter& w) const;
  void HandleRegistrationGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleRegistrationPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleRegistrationPublic(http::Request& req, http::ResponseWriter& w) const;
  void HandleJoinInfo(http::Request& req, http::ResponseWriter& w) const;
  void HandleJoinAccept(http::Request& req, http::ResponseWriter& w) const;
  void HandleRegister(http::Request& req, http::ResponseWriter& w) const;

  // File tree, trash, usage and share endpoints (file_endpoints.cpp).
  void HandleRoot(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeChildren(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeCreateChild(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodePatch(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeCopy(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeTrash(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeRestore(http::Request& req, http::ResponseWriter& w) const;
  void HandleNodeDeletePermanent(http::Request& req, http::ResponseWriter& w) const;
  void HandleShareCreate(http::Request& req, http::ResponseWriter& w) const;
  void HandleShareDelete(http::Request& req, http::ResponseWriter& w) const;
  void HandleSharedWithMe(http::Request& req, http::ResponseWriter& w) const;
  void HandleSharedByMe(http::Request& req, http::ResponseWriter& w) const;
  void HandleTrashList(http::Request& req, http::ResponseWriter& w) const;
  void HandleUsage(http::Request& req, http::ResponseWriter& w) const;

  // Versions, folder restore, duplicates, the sync feed and the storage
  // administration (history_endpoints.cpp).
  // The routes of history, safety, invitations and registration.
  Status HistorySafetyAndInvitationRoutes();
  // The file error table with "No such version." first.
  void VersionError(http::ResponseWriter& w, const Error& error) const;
  void HandleVersions(http::Request& req, http::ResponseWriter& w) const;
  void HandleVersionContent(http::Request& req, http::ResponseWriter& w) const;
  void HandleVersionRestore(http::Request& req, http::ResponseWriter& w) const;
  void HandleDuplicates(http::Request& req, http::ResponseWriter& w) const;
  void HandleRestoreTo(http::Request& req, http::ResponseWriter& w) const;
  void HandleSyncCursor(http::Request& req, http::ResponseWriter& w) const;
  void HandleSyncChanges(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminVolumes(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminVolumeAdd(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminStorageCandidates(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminUserQuota(http::Request& req, http::ResponseWriter& w) const;

  // Incidents, activity and access grants (safety_endpoints.cpp).
  void AnswerIncidents(http::ResponseWriter& w, std::string_view user_id, bool open_only) const;
  // Closes the incidents of the path's session once it was lifted or blocked.
  void ResolveIncidents(const http::Request& req, std::string_view resolution) const;
  // Tells the user that an administrator may read their files now; a mail
  // that cannot go out is only logged.
  void MailGrantNotice(const auth::AccessGrant& grant) const;
  void HandleMyIncidents(http::Request& req, http::ResponseWriter& w) const;
  void HandleThisWasMe(http::Request& req, http::ResponseWriter& w) const;
  void HandleBlockSession(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminIncidents(http::Request& req, http::ResponseWriter& w) const;
  void HandleActivity(http::Request& req, http::ResponseWriter& w) const;
  void HandleGrantsList(http::Request& req, http::ResponseWriter& w) const;
  void HandleGrantCreate(http::Request& req, http::ResponseWriter& w) const;
  void HandleGrantRevoke(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminUserRoot(http::Request& req, http::ResponseWriter& w) const;

  // Device sign-in and the security administration routes
  // (security_endpoints.cpp).
  Status SecurityRoutes();

  // App connection endpoints (connect_endpoints.cpp), with the identity.
  Status ConnectRoutes();
  // The addresses for the apps; none without a network manager.
  std::optional<std::vector<std::string>> ConnectAddresses() const;
  boost::json::object ConnectView() const;
  void HandleIdentity(http::Request& req, http::ResponseWriter& w) const;
  void HandleConnectInfo(http::Request& req, http::ResponseWriter& w) const;
  void HandleConnectPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleSecurityGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleEncryptionPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleScanRun(http::Request& req, http::ResponseWriter& w) const;
  void HandleQuarantineList(http::Request& req, http::ResponseWriter& w) const;
  void HandleQuarantineRelease(http::Request& req, http::ResponseWriter& w) const;
  void HandleQuarantineDelete(http::Request& req, http::ResponseWriter& w) const;

  // Jobs, backup history, updates and alerts (ops_endpoints.cpp); the
  // update and alert routes come with NetworkRoutes (network_endpoints.cpp).
  Status NetworkRoutes();
  void HandleAdminJobs(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminJobRun(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminBackups(http::Request& req, http::ResponseWriter& w) const;
  void HandleUpdatesGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleUpdatesCheck(http::Request& req, http::ResponseWriter& w) const;
  void HandleUpdatesDownload(http::Request& req, http::ResponseWriter& w) const;
  void HandleUpdatesDiscard(http::Request& req, http::ResponseWriter& w) const;
  void HandleAlertsGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleAlertsPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleAlertsTest(http::Request& req, http::ResponseWriter& w) const;

  // Network settings and the local authority's root
  // (network_admin_endpoints.cpp), registered by NetworkRoutes.
  boost::json::object NetworkView() const;
  void HandleCACert(http::Request& req, http::ResponseWriter& w) const;
  void HandleTrustInfo(http::Request& req, http::ResponseWriter& w) const;
  void HandleNetworkGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleNetworkPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleNetworkReset(http::Request& req, http::ResponseWriter& w) const;
  void HandleNetworkCheck(http::Request& req, http::ResponseWriter& w) const;
  void HandleNetworkReach(http::Request& req, http::ResponseWriter& w) const;

  // Thumbnails, previews, playback and positions (media_endpoints.cpp).
  Status MediaRoutes();
  // The media error table, falling back to FileError.
  void MediaError(http::ResponseWriter& w, const Error& error) const;
  struct MediaNode {
    authz::Subject subject;
    files::Node node;
  };
  // The path's node when the subject holds `cap` on it; otherwise the
  // refusal is answered and nothing returned.
  std::optional<MediaNode> NodeWith(const http::Request& req, http::ResponseWriter& w, authz::Capability cap) const;
  // NodeWith play, then the node probed into `meta` and its playback
  // decided; a failure is answered and nothing returned.
  std::optional<MediaNode> DecidedNode(const http::Request& req, http::ResponseWriter& w, media::Metadata& meta,
                                       media::Decision& decision) const;
  // The other files of the node's folder that its subject may play.
  std::vector<files::Node> PlayableSiblings(const MediaNode& video) const;
  // A thumbnail ("image/jpeg") or document preview, decrypted when sealed,
  // with ranges and conditions; `missing` answers one that cannot be
  // unsealed. False, with nothing answered, when the file is not there.
  bool ServeCached(http::Request& req, http::ResponseWriter& w, const media::CacheFile& cache, std::string_view type,
                   const ErrorKind& missing, const std::function<Result<std::string>()>& unseal) const;
  void HandleThumbnail(http::Request& req, http::ResponseWriter& w) const;
  void HandleDocument(http::Request& req, http::ResponseWriter& w) const;
  void HandlePlayback(http::Request& req, http::ResponseWriter& w) const;
  void HandleMediaStream(http::Request& req, http::ResponseWriter& w) const;
  void HandleSubtitles(http::Request& req, http::ResponseWriter& w) const;
  void HandlePositionSet(http::Request& req, http::ResponseWriter& w) const;
  void HandleContinueWatching(http::Request& req, http::ResponseWriter& w) const;

  // The setup wizard (setup_endpoints.cpp) and the mail, backup and health
  // endpoints it registers for the owner and the administrators
  // (mail_backup_endpoints.cpp).
  Status SetupRoutes();
  // The principal of an owner's own session, never a "tv" one.
  std::optional<auth::Principal> OwnerPrincipal(const http::Request& req) const;
  // A "tm_setup" cookie with a valid setup session.
  bool ValidSetupSession(const http::Request& req) const;
  // The owner's principal or none, and whether the request may read the
  // whole wizard: the owner, or a setup session while no owner exists.
  std::pair<std::optional<auth::Principal>, bool> HasSetupAccess(const http::Request& req) const;
  // Route middleware: the owner's session, or (unless `owner_only`) a setup
  // session while no owner exists.
  http::Handler SetupAccess(http::Handler next, bool owner_only) const;
  // The problem answer of a failed owner step.
  void OwnerRefused(const http::Request& req, http::ResponseWriter& w, const Error& err) const;
  void HandleSetupStatus(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupCode(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupHardware(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupStorage(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupStorageAdd(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupStorageKeep(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupOwner(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupNetwork(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupRecoveryKit(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupStep(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupReport(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupComplete(http::Request& req, http::ResponseWriter& w) const;
  void HandleSetupReopen(http::Request& req, http::ResponseWriter& w) const;
  void HandleMailGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleMailPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleMailDelete(http::Request& req, http::ResponseWriter& w) const;
  void HandleMailTest(http::Request& req, http::ResponseWriter& w) const;
  void HandleBackupGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleBackupPut(http::Request& req, http::ResponseWriter& w) const;
  void HandleBackupDelete(http::Request& req, http::ResponseWriter& w) const;
  void HandleBackupRun(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminHealth(http::Request& req, http::ResponseWriter& w) const;

  // Link management (link_endpoints.cpp) and the public link routes
  // (public_link_endpoints.cpp).
  Status LinkRoutes();
  Status PublicLinkRoutes();
  // Exactly one problem response for a link error, falling back to FileError.
  void LinkError(http::ResponseWriter& w, const Error& error) const;
  // The share URL of a link's URL token, on PublicBase.
  std::string LinkURL(const http::Request& req, std::string_view token) const;
  // The link's JSON with its share URL when the caller may see its token.
  boost::json::object Decorate(const http::Request& req, const links::Link& link) const;
  void ListLinks(http::ResponseWriter& w, const http::Request& req, const Result<std::vector<links::Link>>& found) const;
  void HandleLinkCreate(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinksForNode(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinksMine(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkUpdate(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkRevoke(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkHistory(http::Request& req, http::ResponseWriter& w) const;
  void HandleAdminLinks(http::Request& req, http::ResponseWriter& w) const;

  // Route middleware of the public link routes: the link of the path's
  // token, with a valid viewer session when `session` is set, whose
  // requests spend the session's budget (without one, the address's);
  // refusing upload-only links; keeping the path's node inside the shared
  // folder.
  http::Handler LinkAuth(http::Handler next, bool session);
  Result<LinkContext> FindLinkContext(const http::Request& req, bool session) const;
  // Counts the request against its viewer session, or its address when it
  // has none; false once it answered 429.
  bool VisitorAllowed(const http::Request& req, http::ResponseWriter& w, const LinkContext* context);
  http::Handler RequireNotUploadOnly(http::Handler next) const;
  http::Handler Subtree(http::Handler next) const;
  // The signed-in person behind a bearer token or session cookie, if any.
  std::optional<auth::Principal> OptionalPrincipal(const http::Request& req) const;
  // Whether a viewer session may be used by this request: a session of a
  // sign-in link only by the user it was opened for.
  bool SessionFits(const http::Request& req, const links::Link& link, const links::ViewerSession& session) const;
  void SetLinkCookie(const http::Request& req, http::ResponseWriter& w, const links::Link& link,
                     const links::Opened& opened) const;
  void HandleLinkInfo(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkUnlock(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkChildren(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkContent(http::Request& req, http::ResponseWriter& w) const;
  void HandleLinkUpload(http::Request& req, http::ResponseWriter& w) const;
  void HandleHandoffExchange(http::Request& req, http::ResponseWriter& w) const;

  // Imports and the upload questions (import_endpoints.cpp).
  Status ImportRoutes();
  void HandleHashesPresent(http::Request& req, http::ResponseWriter& w) const;
  void HandleSpaceCheck(http::Request& req, http::ResponseWriter& w) const;
  void HandleImportCreate(http::Request& req, http::ResponseWriter& w) const;
  void HandleImportList(http::Request& req, http::ResponseWriter& w) const;
  void HandleImportGet(http::Request& req, http::ResponseWriter& w) const;
  void HandleImportDuplicates(http::Request& req, http::ResponseWriter& w) const;
  void HandleImportResume(http::Request& req, http::ResponseWriter& w) const;
  void HandleImportCancel(http::Request& req, http::ResponseWriter& w) const;
  // The import errors' table, falling back to FileError.
  void ImportError(http::ResponseWriter& w, const Error& error) const;

  std::atomic<bool> passkeys_;
  const Deps deps_;
  http::Router mux_;
  RateLimiter limiter_;
  RateLimiter public_limiter_;
  RateLimiter viewer_limiter_;
  std::vector<IPPrefix> proxies_;
  // Uploads through links in flight, all links together: visitors without
  // an account hold at most a sixth of the places a streamed body takes.
  mutable Gate link_uploads_{32};
};

}  // namespace tallowmere::httpapi
