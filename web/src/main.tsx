import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { AccountPage } from "./account";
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
import { StoragePage } from "./storage-admin";
import { Link, navigate, usePath } from "./router";
import { SignIn } from "./sign-in";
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
    <main class="page">
      <header class="brand">
        <img src="/fernholt-mark.svg" alt="" width="56" height="56" />
        <h1>{name}</h1>
      </header>
      {me && !me.user.must_change_password && (
        <nav class="nav">
          <Link href="/files">Files</Link>
          <Link href="/shared">Shared</Link>
          <Link href="/trash">Trash</Link>
          <Link href="/">Account</Link>
          <Link href="/activity">Activity</Link>
          <Link href="/incidents">Incidents</Link>
          <Link href="/duplicates">Duplicates</Link>
          <Link href="/activate">Sign in a device</Link>
          {isAdmin(me.user) && <Link href="/admin">Administration</Link>}
          <button type="button" class="quiet" onClick={signOut}>
            Sign out
          </button>
        </nav>
      )}
      <Page path={path} me={me} registrationOpen={registrationOpen} onSignedIn={loadMe} />
      <footer class="maker">
        <img src="/oskavel-mark.svg" alt="Oskavel" width="24" height="24" />
      </footer>
    </main>
  );
}

function Page(props: { path: string; me: Me | null | undefined; registrationOpen: boolean; onSignedIn: () => void }) {
  const { path, me } = props;
  if (path.startsWith("/join/")) return <JoinPage token={path.slice("/join/".length)} />;
  if (path === "/register") return <RegisterPage />;
  if (me === undefined) return null;
  if (me === null) {
    const joined = new URLSearchParams(location.search).has("joined");
    return (
      <>
        <SignIn notice={joined ? "Your account is ready. Sign in with it." : ""} onSignedIn={props.onSignedIn} />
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
  if (path === "/activity") return <ActivityPage />;
  if (path === "/duplicates") return <DuplicatesPage />;
  if (path.startsWith("/versions/")) return <VersionsPage id={path.slice("/versions/".length)} />;
  if (path.startsWith("/restore/")) return <RestoreFolderPage id={path.slice("/restore/".length)} />;
  if (path === "/incidents") return <IncidentsPage me={me} />;
  if (path === "/admin/incidents" && isAdmin(me.user)) return <AdminIncidentsPage />;
  if (path === "/admin/access-grants" && isAdmin(me.user)) return <AccessGrantsPage />;
  if (path === "/admin/storage" && isAdmin(me.user)) return <StoragePage />;
  if (path === "/admin/security" && isAdmin(me.user)) return <SecurityPage user={me.user} />;
  if (path === "/files" || path.startsWith("/files/")) return <FolderPage id={path.slice("/files/".length)} />;
  if (path === "/shared") return <SharedPage />;
  if (path === "/trash") return <TrashPage />;
  if (path === "/admin" && isAdmin(me.user)) return <AdminPage user={me.user} />;
  return <AccountPage me={me} onChanged={props.onSignedIn} />;
}

render(<App />, document.getElementById("app")!);
