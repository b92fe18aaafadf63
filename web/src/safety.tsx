// The user's own safety pages: what happened in the account (with any
// administrator access to it) and the guard's incidents, where a paused
// session is confirmed with the password or blocked.
import { useEffect, useState } from "preact/hooks";
import { call, type Me } from "./api";
import { sentence } from "./activity-words";
import { StepUpForm } from "./step-up";
import { Card, Status, useRequest } from "./ui";

export interface Incident {
  id: string;
  user_id: string;
  user_name?: string;
  session_id?: string;
  client_profile?: string;
  kind: string;
  counts: Record<string, number> | null;
  action: string;
  created_at: string;
  resolved_at?: string;
  resolution?: string;
}

export interface AccessGrant {
  id: string;
  admin_id: string;
  admin_name?: string;
  user_id: string;
  user_name?: string;
  node_id?: string;
  reason: string;
  created_at: string;
  expires_at: string;
  revoked: boolean;
  uses: number;
}

interface ActivityEvent {
  at: string;
  actor: string;
  action: string;
  object_type?: string;
  object_id?: string;
  ip?: string;
  result: string;
  details: string;
  by_admin: boolean;
}

const eventsPerPage = 20;

// The events as sentences, a page at a time, newest first.
function ActivityList({ events }: { events: ActivityEvent[] }) {
  const [page, setPage] = useState(0);
  const [words, setWords] = useState<string[]>([]);
  const shown = events.slice(page * eventsPerPage, (page + 1) * eventsPerPage);
  useEffect(() => {
    setWords([]);
    Promise.all(shown.map(sentence)).then(setWords);
  }, [events, page]);
  const pages = Math.ceil(events.length / eventsPerPage);
  return (
    <>
      <ul class="list" id="activity">
        {shown.map((event, i) => (
          <li key={`${event.at}-${i}`}>
            <span>
              <strong>{words[i] ?? event.action}</strong>
              {event.by_admin && <span class="badge"> by an administrator</span>}
              <br />
              <small>
                {when(event.at)}
                {event.ip ? ` · from ${event.ip}` : ""}
                {event.result === "success" ? "" : ` · ${event.result}`}
              </small>
            </span>
          </li>
        ))}
      </ul>
      {pages > 1 && (
        <div class="actions">
          <button type="button" class="quiet" disabled={page === 0} onClick={() => setPage(page - 1)}>
            Newer
          </button>
          <span class="message">
            Page {page + 1} of {pages}
          </span>
          <button type="button" class="quiet" disabled={page === pages - 1} onClick={() => setPage(page + 1)}>
            Older
          </button>
        </div>
      )}
    </>
  );
}

export function when(text: string): string {
  return new Date(text).toLocaleString();
}

export function grantState(grant: AccessGrant): string {
  if (grant.revoked) return "revoked";
  return new Date(grant.expires_at) > new Date() ? `open until ${when(grant.expires_at)}` : "expired";
}

const resolutions: Record<string, string> = { this_was_me: "confirmed as you", blocked: "blocked" };

// One incident as both lists show it: what tripped, when, and its outcome.
export function IncidentSummary({ incident, showUser }: { incident: Incident; showUser?: boolean }) {
  const counts = incident.counts
    ? Object.entries(incident.counts)
        .filter(([, n]) => n > 0)
        .map(([name, n]) => `${n} ${name.replace("_", " ")}`)
        .join(", ")
    : "";
  const outcome = incident.resolution ? resolutions[incident.resolution] ?? incident.resolution : "open";
  return (
    <span>
      <strong>
        {incident.action === "suspend" ? "Session paused" : "Session slowed down"}: {incident.kind.replace("_", " ")}
      </strong>
      <br />
      <small>
        {showUser && `${incident.user_name ?? incident.user_id} · `}
        {when(incident.created_at)}
        {incident.client_profile ? ` · ${incident.client_profile}` : ""}
        {counts ? ` · ${counts}` : ""} · {outcome}
      </small>
    </span>
  );
}

export function IncidentsPage({ me }: { me: Me }) {
  const [incidents, setIncidents] = useState<Incident[]>([]);
  const [confirming, setConfirming] = useState("");
  const [notice, setNotice] = useState("");
  const { busy, error, run } = useRequest();

  async function reload() {
    const answer = await run(() => call<{ incidents: Incident[] }>("GET", "/api/v1/me/incidents"));
    if (answer.ok) setIncidents(answer.body.incidents);
  }
  useEffect(() => {
    reload();
  }, []);

  const sessionPath = (id: string, answer: string) => `/api/v1/me/sessions/${encodeURIComponent(id)}/${answer}`;

  async function block(sessionId: string) {
    const answer = await run(() => call("POST", sessionPath(sessionId, "block")));
    if (!answer.ok) return;
    setNotice("The session was signed out.");
    reload();
  }

  return (
    <Card title="Incidents">
      <p>
        When a session deletes, renames or replaces many files at once, it is slowed down and then paused. Confirm a
        paused session from another device if it was you; block it if it was not.
      </p>
      {incidents.length === 0 && !error && <p>No incidents.</p>}
      <ul class="list">
        {incidents.map((incident) => {
          const open = incident.action === "suspend" && !incident.resolution && incident.session_id;
          return (
            <li key={incident.id}>
              <IncidentSummary incident={incident} />
              {open && confirming !== incident.id && (
                <span class="actions">
                  <button
                    type="button"
                    onClick={() => {
                      setNotice("");
                      setConfirming(incident.id);
                    }}
                  >
                    This was me
                  </button>
                  <button type="button" class="quiet" disabled={busy} onClick={() => block(incident.session_id!)}>
                    Block
                  </button>
                </span>
              )}
              {open && confirming === incident.id && (
                <StepUpForm
                  action="Confirm it was me"
                  method="POST"
                  path={sessionPath(incident.session_id!, "this-was-me")}
                  onDone={() => {
                    setConfirming("");
                    setNotice("The session may make changes again.");
                    reload();
                  }}
                  onCancel={() => setConfirming("")}
                />
              )}
              {open && incident.session_id === me.session.id && <small>This device</small>}
            </li>
          );
        })}
      </ul>
      <Status text={error || notice} error={!!error} />
    </Card>
  );
}

export function ActivityPage() {
  const [events, setEvents] = useState<ActivityEvent[]>([]);
  const [access, setAccess] = useState<AccessGrant[] | null>([]);
  const { error, run } = useRequest();

  useEffect(() => {
    run(() =>
      call<{ events: ActivityEvent[]; admin_access: AccessGrant[] | null }>("GET", "/api/v1/me/activity"),
    ).then((answer) => {
      if (!answer.ok) return;
      setEvents(answer.body.events);
      setAccess(answer.body.admin_access);
    });
  }, []);

  return (
    <>
      <Card title="Administrator access">
        {access === null ? (
          <p>Administrator access to your files could not be loaded just now.</p>
        ) : access.length === 0 ? (
          <p>No administrator has been given access to your files.</p>
        ) : (
          <ul class="list" id="admin-access">
            {access.map((grant) => (
              <li key={grant.id}>
                <span>
                  <strong>{grant.admin_name ?? grant.admin_id}</strong>: {grant.reason}
                  <br />
                  <small>
                    {when(grant.created_at)} · {grant.node_id ? "one folder" : "all files"} · {grantState(grant)}
                  </small>
                </span>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <Card title="Activity">
        <ActivityList events={events} />
        <Status text={error} error />
      </Card>
    </>
  );
}
