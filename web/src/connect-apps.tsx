// Account → Connect apps: how the phone and TV apps find this server, and
// for the owner the switch that publishes its addresses to the app directory.
import { useEffect, useState } from "preact/hooks";
import { call, type Me } from "./api";
import { Card, Status, useRequest } from "./ui";

interface DirectoryStatus {
  enabled: boolean;
  last_published?: string;
  last_error?: string;
  published?: string[];
}

interface ConnectView {
  cloud_id: string;
  addresses: string[] | null;
  connect_url: string;
  directory?: DirectoryStatus;
}

export function ConnectAppsPage({ me }: { me: Me }) {
  const [view, setView] = useState<ConnectView | null>(null);
  const { busy, error, run } = useRequest();

  useEffect(() => {
    run(() => call<ConnectView>("GET", "/api/v1/me/connect")).then((answer) => {
      if (answer.ok) setView(answer.body);
    });
  }, []);

  async function publish(on: boolean) {
    const answer = await run(() => call<ConnectView>("PUT", "/api/v1/admin/connect", { directory: on }));
    if (answer.ok) setView(answer.body);
    // The switch is stored even when the directory could not be reached.
    else if (answer.code === "directory_failed") {
      const again = await call<ConnectView>("GET", "/api/v1/me/connect");
      if (again.ok) setView(again.body);
    }
  }

  if (!view) return <Status text={error} error />;
  const directory = view.directory;
  return (
    <>
      <Card title="Connect apps">
        <p>Enter this cloud key in the phone or TV app, or open the connect page on the device.</p>
        <p>
          Cloud key: <strong data-testid="cloud-id">{view.cloud_id}</strong>
        </p>
        <p>
          Connect page: <a href={view.connect_url}>{view.connect_url}</a>
        </p>
        <h3>Addresses on this network</h3>
        {view.addresses && view.addresses.length > 0 ? (
          <ul class="list" aria-label="Addresses">
            {view.addresses.map((address) => (
              <li key={address}>{address}</li>
            ))}
          </ul>
        ) : (
          <p>No address that other devices can reach.</p>
        )}
      </Card>
      {directory && (
        <Card title="App directory">
          <p>{directory.enabled ? "This cloud's addresses are published." : "Publication is off."}</p>
          {directory.last_published && <p>Last published: {new Date(directory.last_published).toLocaleString()}</p>}
          {directory.last_error && <Status text={`Last error: ${directory.last_error}`} error />}
          {me.user.is_owner && (
            <label>
              <input
                type="checkbox"
                checked={directory.enabled}
                disabled={busy}
                onChange={(event) => publish((event.target as HTMLInputElement).checked)}
              />{" "}
              Publish this cloud's addresses to the app directory
            </label>
          )}
          <Status text={error} error />
        </Card>
      )}
    </>
  );
}
