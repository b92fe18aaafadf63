import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { AccountPage } from "./account";
import { ConnectAppsPage } from "./connect-apps";
import { ActivatePage } from "./activate";
import { AdminPage } from "./admin";
import { call, isAdmin, productName, type Me } from "./api";
import { FolderPage } from "./files/folder";
import { SharedPage } from "./files/shared";
import { TrashPage } from "./files/trash";
import { JoinPage, RegisterPage } from "./join";
import { ActivityPage, IncidentsPage } from "./safety";
import { AccessGrantsPage, AdminIncidentsPage } from "./safety-admin";
import { DuplicatesPage, RestoreFolderPage, VersionsPage } from "./history";
import { SecurityPage } from "./security-admin";
import { NetworkPage } from "./network-admin";
import { TrustPage } from "./trust";
import { StoragePage } from "./storage-admin";
import { Menu } from "lucide-preact";
import { UploadPanel } from "./files/uploads";
import { Link, navigate, usePath } from "./router";
import { UsersPage } from "./users-admin";
import { AlertsPage } from "./ops/alerts";
import { BackupsPage } from "./ops/backups";
import { HealthPage } from "./ops/health";
import { JobsPage } from "./ops/jobs";
import { MailPage } from "./ops/mail";
import { UpdatesPage } from "./ops/updates";
import { AllLinksPage, MyLinksPage } from "./links/manage";
import { VisitPage } from "./links/visit";
import { SignIn } from "./sign-in";
import { DocumentPage } from "./media/document";
import { PlayerPage } from "./media/player";
import "./style.css";

const defaultProductName = "Fernholt";

function App() {
  const [name, setName] = useState(defaultProductName);
  const [me, setMe] = useState<Me | null | undefined>(undefined); // undefined: not known yet
  const [registrationOpen, setRegistrationOpen] = useState(false);
  const path = usePath();

  async function loadMe() {
    const answer = await call<Me>("GET", "/api/v1/me");
    setMe(answer.ok ? answer.body : null);
  }
  useEffect(() => {
    productName(defaultProductName).then(setName);
    call<{ open: boolean }>("GET", "/api/v1/system/registration").then((a) => setRegistrationOpen(a.ok && a.body.open));
    loadMe();
  }, []);

  async function signOut() {
    await call("POST", "/api/v1/auth/logout");
    setMe(null);
    navigate("/");
  }

  return (
    <div class="page">
      <header class="top">
        <a class="brand" href="/" onClick={(e) => (e.preventDefault(), navigate("/"))}>
          <img src="/fernholt-mark.svg" alt="" width="36" height="36" />
          <span class="brand-name">{name}</span>
        </a>
        {me && !me.user.must_change_password && <Navigation me={me} path={path} onSignOut={signOut} />}
      </header>
      <main class="content">
        <Page path={path} me={me} registrationOpen={registrationOpen} onSignedIn={loadMe} />
      </main>
      {me && <UploadPanel />}
      <footer class="maker">
        <img src="/oskavel-mark.svg" alt="Oskavel" width="24" height="24" />
      </footer>
    </div>
  );
}

const sections: { href: string; label: string; admin?: boolean }[] = [
  { href: "/files", label: "Files" },
  { href: "/shared", label: "Shared" },
  { href: "/links", label: "My links" },
  { href: "/trash", label: "Trash" },
  { href: "/activity", label: "Activity" },
  { href: "/incidents", label: "Incidents" },
  { href: "/duplicates", label: "Duplicates" },
  { href: "/activate", label: "Sign in a device" },
  { href: "/account", label: "Account" },
  { href: "/admin", label: "Administration", admin: true },
];

// On a phone the sections fold into a menu button.
function Navigation({ me, path, onSignOut }: { me: Me; path: string; onSignOut: () => void }) {
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [path]);
  const current = (href: string) => path === href || path.startsWith(`${href}/`) || (href === "/files" && path === "/");
  return (
    <nav class={open ? "nav open" : "nav"} aria-label="Sections">
      <button type="button" class="quiet menu-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Menu aria-hidden="true" size={20} /> Menu
      </button>
      <ul class="nav-items">
        {sections
          .filter((s) => !s.admin || isAdmin(me.user))
          .map((s) => (
            <li key={s.href}>
              <Link href={s.href} current={current(s.href)}>
                {s.label}
              </Link>
            </li>
          ))}
        <li>
          <button type="button" class="quiet" onClick={onSignOut}>
            Sign out
          </button>
        </li>
      </ul>
    </nav>
  );
}

function Page(props: { path: string; me: Me | null | undefined; registrationOpen: boolean; onSignedIn: () => void }) {
  const { path, me } = props;
  if (path.startsWith("/join/")) return <JoinPage token={path.slice("/join/".length)} />;
  if (path === "/register") return <RegisterPage />;
  if (path === "/setup") return <SetupRoute onSignedIn={props.onSignedIn} />;
  if (path === "/trust") return <TrustPage />;
  if (me === undefined) return null;
  if (path.startsWith("/s/")) return <VisitPage token={path.slice("/s/".length)} signedIn={me !== null} />;
  if (me === null) {
    const joined = new URLSearchParams(location.search).has("joined");
    return (
      <>
        <SignIn notice={joined ? "Your account is ready. Sign in with it." : ""} onSignedIn={() => signedInTo(props.onSignedIn)} />
        {props.registrationOpen && (
          <p class="aside">
            No account yet? <Link href="/register">Create one</Link>
          </p>
        )}
      </>
    );
  }
  // A temporary password is replaced before anything else.
  if (me.user.must_change_password) return <AccountPage me={me} onChanged={props.onSignedIn} />;
  if (path === "/activate") return <ActivatePage />;
  if (path === "/account/connect") return <ConnectAppsPage me={me} />;
  if (path === "/activity") return <ActivityPage />;
  if (path === "/duplicates") return <DuplicatesPage />;
  if (path.startsWith("/versions/")) return <VersionsPage id={path.slice("/versions/".length)} />;
  if (path.startsWith("/restore/")) return <RestoreFolderPage id={path.slice("/restore/".length)} />;
  if (path === "/incidents") return <IncidentsPage me={me} />;
  if (path === "/admin/incidents" && isAdmin(me.user)) return <AdminIncidentsPage />;
  if (path === "/admin/access-grants" && isAdmin(me.user)) return <AccessGrantsPage />;
  if (path === "/admin/storage" && isAdmin(me.user)) return <StoragePage />;
  if (path === "/admin/security" && isAdmin(me.user)) return <SecurityPage user={me.user} />;
  if (path === "/admin/health" && isAdmin(me.user)) return <HealthPage />;
  if (path === "/admin/backups" && isAdmin(me.user)) return <BackupsPage />;
  if (path === "/admin/mail" && isAdmin(me.user)) return <MailPage />;
  if (path === "/admin/jobs" && isAdmin(me.user)) return <JobsPage />;
  if (path === "/admin/updates" && isAdmin(me.user)) return <UpdatesPage />;
  if (path === "/admin/alerts" && isAdmin(me.user)) return <AlertsPage />;
  if (path === "/admin/network" && isAdmin(me.user)) return <NetworkPage />;
  if (path === "/" || path === "/files" || path.startsWith("/files/")) {
    return <FolderPage key={path} id={path.slice("/files/".length)} me={me} />;
  }
  if (path.startsWith("/play/")) return <PlayerPage key={path} id={path.slice("/play/".length)} />;
  if (path.startsWith("/document/")) return <DocumentPage key={path} id={path.slice("/document/".length)} />;
  if (path === "/shared") return <SharedPage />;
  if (path === "/links") return <MyLinksPage />;
  if (path === "/admin/links" && isAdmin(me.user)) return <AllLinksPage />;
  if (path === "/trash") return <TrashPage />;
  if (path === "/admin" && isAdmin(me.user)) return <AdminPage user={me.user} />;
  if (path === "/admin/users" && isAdmin(me.user)) return <UsersPage />;
  return <AccountPage me={me} onChanged={props.onSignedIn} />;
}

// The wizard serves each server once: its code loads only on "/setup".
function SetupRoute({ onSignedIn }: { onSignedIn: () => void }) {
  const [Wizard, setWizard] = useState<typeof import("./setup/wizard").SetupPage | null>(null);
  useEffect(() => {
    import("./setup/wizard").then((module) => setWizard(() => module.SetupPage));
  }, []);
  return Wizard ? <Wizard onSignedIn={onSignedIn} /> : null;
}

// After signing in, back to the share link that asked for it.
function signedInTo(onSignedIn: () => void) {
  const next = new URLSearchParams(location.search).get("next") ?? "";
  if (next.startsWith("/s/")) navigate(next);
  onSignedIn();
}

render(<App />, document.getElementById("app")!);
