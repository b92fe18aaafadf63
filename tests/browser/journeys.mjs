// Journeys through the web client in Debian's chromium, against the real
// server on loopback:
//
//   TALLOWMERE_BINARY=build/test/src/cmd/tallowmere node journeys.mjs totp-sign-in
//
// Exit status 77 means skipped (chromium or playwright-core missing); under
// TALLOWMERE_REQUIRE_ALL=1 a missing component fails instead.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash, createHmac, randomBytes } from "node:crypto";
import { constants, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const chromiumPath = "/usr/bin/chromium";
// How long one step may wait: a sign-in hashes at the server's full cost, which
// on a loaded two-core machine under the sanitizers takes many seconds.
const stepTimeout = 40_000;
const ownerName = "margit";
const ownerPassword = "our family photos since 1998";

function skip(reason) {
  if (process.env.TALLOWMERE_REQUIRE_ALL === "1") {
    console.error(`FAIL: ${reason} (TALLOWMERE_REQUIRE_ALL=1)`);
    process.exit(1);
  }
  console.error(`SKIP: ${reason}`);
  process.exit(77);
}

// --- The server

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The environment that gives the server and its commands the drive figures
// of the journey's own (tests/fake_drive.c) for everything under `work`: a
// 100 GiB drive with 50 GiB free, whatever the machine's disk has.
function withFakeDrive(env, work) {
  const library = process.env.TALLOWMERE_FAKE_DRIVE_LIBRARY;
  if (!library) return env;
  return {
    ...env,
    LD_PRELOAD: [library, env.LD_PRELOAD].filter(Boolean).join(":"),
    TALLOWMERE_TEST_DRIVE: `${100 * 2 ** 30} ${50 * 2 ** 30}`,
    TALLOWMERE_TEST_DRIVE_ROOT: work,
  };
}

// A data folder with an owner made on the console, and `serve` on it; with
// `volume`, also a storage volume for file content. A `fresh` one is left as
// a first start finds it, with no key and no owner.
async function startServer(binary, work, { volume = false, fresh = false } = {}) {
  const config = join(work, "tallowmere.toml");
  writeFileSync(
    config,
    `data_dir = "${join(work, "data")}"\n[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n` +
      // An app directory that is down: the switch must say so.
      `[apps]\ndirectory_url = "http://127.0.0.1:9/"\n`,
  );
  const admin = (args, input = "") =>
    execFileSync(binary, [...args, "-config", config], {
      input,
      stdio: ["pipe", "ignore", "inherit"],
      env: withFakeDrive(process.env, work),
    });
  execFileSync(binary, ["migrate", "-config", config, "up"], { stdio: "ignore" });
  if (!fresh) {
    admin(["admin", "init-keys"]);
    admin(["admin", "create-owner", "-username", ownerName, "-password-stdin"], ownerPassword + "\n");
  }
  if (volume) {
    mkdirSync(join(work, "volume"));
    // The smallest reserve on the journey's 100 GiB drive.
    admin(["storage", "add", "-path", join(work, "volume"), "-reserve-mib", "1024"]);
  }

  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("TALLOWMERE_")));
  env.TALLOWMERE_LISTEN = `127.0.0.1:${port}`;
  const child = spawn(binary, ["serve", "-config", config], {
    env: withFakeDrive(env, work),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  const base = `http://127.0.0.1:${port}`;
  for (let tries = 0; tries < 300; tries++) {
    if (child.exitCode !== null) throw new Error(`the server exited:\n${log}`);
    const up = await fetch(`${base}/healthz`).then((r) => r.ok, () => false);
    if (up) return { base, binary, config, log: () => log, stop: () => child.kill("SIGTERM") };
    await sleep(100);
  }
  child.kill("SIGKILL");
  throw new Error(`the server did not answer:\n${log}`);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// --- One-time passwords as an authenticator app makes them

function base32Decode(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of text) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

function totp(secret, step) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac("sha1", base32Decode(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

const currentStep = () => Math.floor(Date.now() / 30_000);

// --- Pages

async function signIn(page, base, login, password) {
  await page.goto(base + "/");
  await page.getByLabel("User name or e-mail").fill(login);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}

// Waits for the sign-in form: a page load that overtakes the sign-out
// request would still find the old session and stay signed in.
async function signOut(page) {
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByLabel("User name or e-mail").waitFor();
}

async function expectSignedIn(page) {
  await page.getByRole("button", { name: "Sign out" }).waitFor();
}

// Signing in lands on Files; the account page is one step away.
async function openAccount(page) {
  await page.getByRole("link", { name: "Account", exact: true }).click();
}

async function createUser(page, body) {
  const status = await page.evaluate(
    (body) =>
      fetch("/api/v1/admin/users", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).then((r) => r.status),
    body,
  );
  assert.equal(status, 201);
}

// Files made through the API as the signed-in user: a folder under a
// parent (the root when none is given) and a file's content.
async function apiFolder(page, name, parent = "") {
  return page.evaluate(
    async ({ name, parent }) => {
      const id = parent || (await fetch("/api/v1/nodes/root").then((r) => r.json())).id;
      const made = await fetch(`/api/v1/nodes/${id}/children`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name }),
      });
      return made.json();
    },
    { name, parent },
  );
}

async function apiFile(page, parent, name, bytes, type = "application/octet-stream") {
  return page.evaluate(
    ({ parent, name, bytes, type }) =>
      fetch(`/api/v1/uploads/simple?${new URLSearchParams({ parent, name })}`, {
        method: "PUT",
        body: new Blob([new Uint8Array(bytes)], { type }),
      }).then((r) => r.json()),
    { parent, name, bytes: Array.from(bytes), type },
  );
}

const folderRows = (page) => page.getByRole("list", { name: "Folder contents" });
const folderRow = (page, name) => folderRows(page).getByRole("listitem").filter({ hasText: name });

// An item's action from its floating menu.
async function act(page, name, action) {
  await folderRow(page, name).getByRole("button", { name: `Actions for ${name}` }).click();
  await page.getByRole("menu").getByRole("menuitem", { name: action, exact: true }).click();
}

async function uploadsDone(page, done, all) {
  await page
    .getByRole("complementary", { name: "Uploads" })
    .getByText(`${done} of ${all} uploaded`)
    .waitFor({ timeout: 60_000 })
    .catch(async (error) => assert.fail(`${error.message}\nuploads: ${await page.locator(".uploads").textContent()}`));
}

// --- Journeys

const journeys = {
  // Enrol an authenticator app on the account page, then sign in with the
  // password and a code computed here from the key the page showed.
  async "totp-sign-in"({ page, server }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await openAccount(page);
    await page.getByRole("button", { name: "Set up an authenticator app" }).click();
    await page.getByLabel("Confirm with your password").fill("not the password");
    await page.getByRole("button", { name: "Show the key" }).click();
    await page.getByText("The password is incorrect.").waitFor();
    await page.getByLabel("Confirm with your password").fill(ownerPassword);
    await page.getByRole("button", { name: "Show the key" }).click();
    const secret = (await page.locator("#totp-secret").textContent()).trim();
    assert.match(secret, /^[A-Z2-7]{32}$/);
    const qr = page.getByRole("img", { name: "QR code of the authenticator key" });
    await qr.waitFor();
    assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), "the QR code is drawn");

    const confirmedStep = currentStep();
    await page.getByLabel("Code from the app").fill(totp(secret, confirmedStep));
    await page.getByRole("button", { name: "Turn on" }).click();
    const codes = page.getByRole("list", { name: "Recovery codes" }).locator("li");
    await codes.first().waitFor();
    assert.equal(await codes.count(), 10);
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "Download as text" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "recovery-codes.txt");
    const saved = readFileSync(await download.path(), "utf8");
    for (const code of await codes.allTextContents()) assert.ok(saved.includes(code.trim()), code);
    await page.getByRole("button", { name: "I have saved them" }).click();
    await page.getByText("An authenticator app is on.").waitFor();

    await signOut(page);
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByLabel("Code").fill("000000");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("That code is not valid.").waitFor();
    // The confirming code's step is spent; the next one is accepted.
    await page.getByLabel("Code").fill(totp(secret, Math.max(confirmedStep + 1, currentStep())));
    await page.getByRole("button", { name: "Continue" }).click();
    await expectSignedIn(page);
    await openAccount(page);
    await page.getByText("An authenticator app is on.").waitFor();
  },

  // Approve a TV's code on "/activate" while the TV polls with curl; the
  // session reaches it exactly once.
  async "device-activation"({ page, server }) {
    const started = await fetch(`${server.base}/api/v1/auth/device/start`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ client_profile: "tv", device_name: "Den TV" }),
    }).then((r) => r.json());
    assert.equal(started.verification_url, `${server.base}/activate`);

    const polls = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        polls.push(curlPoll(server.base, started.device_code));
        await sleep(started.interval * 1000);
      }
    })();

    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await page.goto(started.verification_url_complete);
    assert.equal(await page.getByLabel("Code shown on the device").inputValue(), started.user_code);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Den TV").waitFor();
    await page.getByRole("button", { name: "Approve" }).click();
    await page.getByText("The device is signed in.").waitFor();

    while (!polls.some((p) => p.status === 200)) await sleep(200);
    const seen = polls.length;
    while (polls.length < seen + 1) await sleep(200);
    polling = false;
    await poller;

    const granted = polls.filter((p) => p.status === 200);
    assert.equal(granted.length, 1, JSON.stringify(polls));
    assert.ok(polls.slice(0, polls.indexOf(granted[0])).every((p) => p.status === 202), JSON.stringify(polls));
    assert.equal(polls.at(-1).status, 404, "after the session was handed out the code is unknown");
    const session = JSON.parse(granted[0].body);
    assert.equal(session.client_profile, "tv");
    const me = await fetch(`${server.base}/api/v1/me`, { headers: { Authorization: `Bearer ${session.token}` } });
    assert.equal((await me.json()).user.username, ownerName);

    await page.goto(server.base + "/account");
    await page.getByText("Den TV").waitFor(); // the device's session in the list
  },

  // Invite on the administration page, accept on "/join/<token>" and sign
  // in as the new user; the owner also opens registration there.
  async "invitation"({ page, server }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await page.getByRole("link", { name: "Administration" }).click();
    await page.getByLabel("Note (optional)").fill("Welcome to the family files");
    await page.getByRole("button", { name: "Invite" }).click();
    const link = await page.getByLabel("Invitation link").inputValue();
    assert.match(link, new RegExp(`^${server.base}/join/[A-Za-z0-9_-]{43}$`));
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.getByText("Copied.").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    await page.getByText("Link without an address").waitFor();

    await page.getByRole("button", { name: "Open registration" }).click();
    await page.getByRole("button", { name: "Close registration" }).waitFor();
    const registration = await fetch(`${server.base}/api/v1/system/registration`).then((r) => r.json());
    assert.equal(registration.open, true);
    await signOut(page);

    await page.goto(link);
    await page.getByText("Welcome to the family files").waitFor();
    await page.getByLabel("User name").fill("jonas");
    await page.getByText("At least 12 characters, not a common one.").waitFor(); // before any refusal
    await page.getByLabel("Password").fill("short");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByText("Choose a longer password: at least 12 characters, not a common one.").waitFor();
    await page.getByLabel("Password").fill("our holiday photos since 2003");
    await page.getByRole("button", { name: "Create account" }).click();
    // The new account is signed in at once.
    await expectSignedIn(page);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    assert.equal(await page.getByRole("link", { name: "Administration" }).count(), 0);

    await page.goto(link);
    await page.getByText("This invitation is not valid any more. Ask for a new one.").waitFor();
  },

  // Grant read access to a user's files on the administration page (a short
  // reason refused as the API words it), then see it as that user in the
  // account's activity, marked as done by an administrator.
  async "access-grant"({ page, server }) {
    const userPassword = "walks along the river in may";
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await createUser(page, { username: "ilse", display_name: "Ilse", password: userPassword });
    // Her own letter, sent from her phone.
    const phone = await fetch(`${server.base}/api/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ login: "ilse", password: userPassword, client_profile: "phone" }),
    }).then((r) => r.json());
    const bearer = { Authorization: `Bearer ${phone.token}` };
    const root = await fetch(`${server.base}/api/v1/nodes/root`, { headers: bearer }).then((r) => r.json());
    const sent = await fetch(`${server.base}/api/v1/uploads/simple?parent=${root.id}&name=letter.txt`, {
      method: "PUT",
      headers: bearer,
      body: "Dear Margit, the upload stopped at the second photo.\n",
    });
    assert.equal(sent.status, 201);

    await page.getByRole("link", { name: "Administration" }).click();
    await page.getByRole("link", { name: "Access grants" }).click();
    await page.getByLabel("User").selectOption({ label: "Ilse" });
    await page.getByLabel("Reason").fill("1234567");
    await page.getByLabel("Your password").fill(ownerPassword);
    await page.getByRole("button", { name: "Grant access" }).click();
    await page.getByText("a reason of at least 8 characters is required").waitFor();
    await page.getByLabel("Reason").fill("her upload stopped halfway");
    await page.getByLabel("Your password").fill(ownerPassword);
    await page.getByRole("button", { name: "Grant access" }).click();
    const grants = page.locator("#access-grants");
    await grants.getByText("her upload stopped halfway").waitFor();
    await grants.getByText(/open until/).waitFor();

    // The grant leads into her files, to look at only.
    await grants.getByRole("button", { name: "Browse files" }).click();
    await page.getByRole("heading", { name: "Their files" }).waitFor();
    await folderRow(page, "letter.txt").getByRole("button", { name: "letter.txt", exact: true }).click();
    await page.getByRole("dialog", { name: "letter.txt" }).getByText("Dear Margit").waitFor();
    await page.getByRole("dialog", { name: "letter.txt" }).getByRole("button", { name: "Close" }).click();
    await page.getByText("You can look at this folder but not add to it.").waitFor();
    assert.equal(await page.getByLabel("Upload files").count(), 0);
    await folderRow(page, "letter.txt").getByRole("button", { name: "Actions for letter.txt" }).click();
    const offered = await page.getByRole("menu").getByRole("menuitem").allTextContents();
    assert.deepEqual(offered, ["Open", "Download", "Versions", "Copy"]);
    await page.keyboard.press("Escape");
    await signOut(page);

    await signIn(page, server.base, "ilse", userPassword);
    await expectSignedIn(page);
    await page.getByRole("link", { name: "Activity" }).click();
    await page.locator("#admin-access").getByText("her upload stopped halfway").waitFor();
    const event = page.locator("#activity li", { hasText: "An administrator was given access to the files" });
    await event.getByText("by an administrator").waitFor();
    await page.locator("#activity li", { hasText: "Uploaded letter.txt to My files" }).waitFor();
    const signedIn = page.locator("#activity li").filter({ has: page.getByText("Signed in", { exact: true }) });
    await signedIn.first().waitFor();
    assert.equal(await signedIn.getByText("by an administrator").count(), 0);
  },

  // Register a passkey on the account page with the DevTools virtual
  // authenticator, sign in with it, and remove it. WebAuthn needs a domain,
  // so this journey uses localhost rather than 127.0.0.1.
  async "passkey"({ page, server }) {
    const base = server.base.replace("127.0.0.1", "localhost");
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("WebAuthn.enable", { enableUI: false });
    const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
      options: {
        protocol: "ctap2",
        transport: "internal",
        hasResidentKey: true,
        hasUserVerification: true,
        isUserVerified: true,
        automaticPresenceSimulation: true,
      },
    });

    await signIn(page, base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await openAccount(page);
    const passkeys = page.getByRole("list", { name: "Your passkeys" });
    await page.getByText("No passkeys yet.").waitFor();
    await page.getByLabel("Name of the new passkey").fill("Küchen-Laptop");
    await page.getByRole("button", { name: "Add a passkey" }).click();
    await page.getByLabel("Confirm with your password").fill(ownerPassword);
    await page.getByRole("button", { name: "Register the passkey" }).click();
    await passkeys.getByText("Küchen-Laptop").waitFor();
    await passkeys.getByText("not used yet").waitFor();
    const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
    assert.equal(credentials.length, 1);
    assert.equal(credentials[0].isResidentCredential, true);
    assert.equal(credentials[0].rpId, "localhost");

    await signOut(page);
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    await expectSignedIn(page);
    await openAccount(page);
    await passkeys.getByText("last used").waitFor();
    const me = await page.evaluate(() => fetch("/api/v1/me").then((r) => r.json()));
    assert.equal(me.user.username, ownerName);
    assert.equal(me.session.client_profile, "web");

    // Without user verification the browser itself refuses.
    await signOut(page);
    await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: false });
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    await page.getByText("The passkey request was cancelled or timed out.").waitFor();
    await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: true });

    await signIn(page, base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await openAccount(page);
    await passkeys.getByRole("button", { name: "Remove", exact: true }).click();
    await page.getByLabel("Confirm with your password").fill(ownerPassword);
    await page.getByRole("button", { name: "Remove Küchen-Laptop" }).click();
    await page.getByText("No passkeys yet.").waitFor();

    // The authenticator still holds the credential; the server refuses it.
    await signOut(page);
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    await page.getByText("The passkey could not be verified.").waitFor();
  },

  // The file manager: a folder, a 20 MiB upload that survives a dropped
  // connection, rename, download, trash and restore, and a share that the
  // other user then finds.
  async "files"({ page, server, work }) {
    const other = { username: "jonas", password: "our holiday photos since 2003", display_name: "Jonas" };
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await createUser(page, other);

    await page.getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("heading", { name: "My files" }).waitFor();
    await page.getByLabel("New folder name").fill("Holidays");
    await page.getByRole("button", { name: "Create folder" }).click();
    await page.getByRole("link", { name: "Holidays" }).click();
    await page.getByRole("heading", { name: "Holidays" }).waitFor();

    // The second chunk's first attempt loses its connection; the page asks
    // the session what arrived and sends the rest. The completion's answer
    // is lost too, after the server made the file: the session names it.
    const content = randomBytes(20 * 1024 * 1024);
    writeFileSync(join(work, "beach.bin"), content);
    const chunkPuts = [];
    page.on("request", (r) => r.method() === "PUT" && r.url().includes("/chunks/") && chunkPuts.push(r.url().split("/").pop()));
    const secondChunk = "**/api/v1/uploads/*/chunks/1";
    let connectionLost = false;
    await page.route(secondChunk, (route) => {
      if (connectionLost) return route.continue();
      connectionLost = true;
      return route.abort("connectionreset");
    });
    const completions = [];
    await page.route("**/api/v1/uploads/*/complete", async (route) => {
      const answer = await route.fetch();
      completions.push(answer.status());
      await route.abort("connectionreset");
    });
    await page.getByLabel("Upload files").setInputFiles(join(work, "beach.bin"));
    await page.getByRole("progressbar", { name: "Upload of beach.bin" }).waitFor();
    await uploadsDone(page, 1, 1);
    const total = page.getByRole("progressbar", { name: "All uploads" });
    assert.ok(await total.evaluate((b) => b.value === b.max), "the bar is full");
    assert.equal(await page.getByRole("progressbar", { name: "Upload of beach.bin" }).count(), 0, "a finished upload folds away");
    assert.deepEqual(chunkPuts, ["0", "1", "1", "2"]);
    assert.deepEqual(completions, [201], "completed once");
    await page.getByText("21 MB used · 1 file").waitFor();

    const listed = folderRows(page);
    const row = (name) => folderRow(page, name);
    await act(page, "beach.bin", "Rename");
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("New name").fill("beach-2025.bin");
    await dialog.getByRole("button", { name: "Rename", exact: true }).click();
    await row("beach-2025.bin").waitFor();
    assert.equal(await row("beach.bin").count(), 0);

    const [download] = await Promise.all([page.waitForEvent("download"), act(page, "beach-2025.bin", "Download")]);
    assert.equal(download.suggestedFilename(), "beach-2025.bin");
    assert.equal(sha256(readFileSync(await download.path())), sha256(content), "the download is byte-identical");

    // A file dropped onto the folder goes up in one request and opens inline.
    const dropped = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(["Ferry at 9, bring the blue towels.\n"], "notes.txt", { type: "text/plain" }));
      return data;
    });
    await page.locator("section.card.wide").dispatchEvent("drop", { dataTransfer: dropped });
    await row("notes.txt").getByRole("button", { name: "notes.txt", exact: true }).click();
    await dialog.getByText("Ferry at 9, bring the blue towels.").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();

    await act(page, "beach-2025.bin", "Move to trash");
    await row("notes.txt").waitFor();
    await listed.getByText("beach-2025.bin").waitFor({ state: "detached" });
    await page.getByRole("link", { name: "Trash", exact: true }).click();
    const trashed = page.getByRole("list", { name: "Items in the trash" }).getByRole("listitem").filter({ hasText: "beach-2025.bin" });
    await trashed.getByRole("button", { name: "Restore" }).click();
    await page.getByText("beach-2025.bin is back in its folder.").waitFor();
    await page.getByText("The trash is empty.").waitFor();
    await page.getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("link", { name: "Holidays" }).click();
    await row("beach-2025.bin").waitFor();

    await act(page, "beach-2025.bin", "Share");
    await dialog.getByLabel("User name or e-mail").fill(other.username);
    await dialog.getByLabel("Access").selectOption({ label: "View and download" });
    await dialog.getByRole("button", { name: "Share", exact: true }).click();
    await dialog.getByText("Shared with Jonas.").waitFor();
    await dialog.getByRole("list", { name: "Shares" }).getByText("Jonas").waitFor();
    await dialog.getByRole("list", { name: "Shares" }).getByText("View and download").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();

    await signOut(page);
    await signIn(page, server.base, other.username, other.password);
    await expectSignedIn(page);
    await page.getByRole("link", { name: "Shared", exact: true }).click();
    const shared = page.getByRole("list", { name: "Shared with me" }).getByRole("listitem").filter({ hasText: "beach-2025.bin" });
    await shared.waitFor();
    const [theirs] = await Promise.all([page.waitForEvent("download"), shared.getByRole("link", { name: "Download" }).click()]);
    assert.equal(sha256(readFileSync(await theirs.path())), sha256(content));
  },

  // A file goes back to an earlier version from its history, and a folder
  // to how it was at a moment, after the page showed what would change.
  async "restore"({ page, server }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    const upload = (parent, name, text, replace = false) =>
      page.evaluate(
        ({ parent, name, text, replace }) =>
          fetch(`/api/v1/uploads/simple?${new URLSearchParams({ parent, name, ...(replace ? { replace: "1" } : {}) })}`, {
            method: "PUT",
            body: text,
          }).then((r) => r.json().then((body) => ({ status: r.status, body }))),
        { parent, name, text, replace },
      );
    const folder = await page.evaluate(async () => {
      const root = await fetch("/api/v1/nodes/root").then((r) => r.json());
      const made = await fetch(`/api/v1/nodes/${root.id}/children`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "Letters" }),
      });
      return made.json();
    });
    const first = await upload(folder.id, "draft.txt", "Dear aunt Ilse, thank you for the jam.\n");
    assert.equal(first.status, 201, JSON.stringify(first.body));
    // Whole seconds on both sides of the moment, which the page picks to the second.
    await sleep(1200);
    const moment = await page.evaluate(() => {
      const at = new Date(Math.floor(Date.now() / 1000) * 1000);
      const two = (n) => String(n).padStart(2, "0");
      // The field drops ":00" from its value, and the fill must match the value exactly.
      const seconds = at.getSeconds() ? `:${two(at.getSeconds())}` : "";
      return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}T${two(at.getHours())}:${two(at.getMinutes())}${seconds}`;
    });
    await sleep(1200);
    const second = await upload(folder.id, "draft.txt", "Dear aunt Ilse, the jam was gone in a day.\n", true);
    assert.equal(second.status, 201, JSON.stringify(second.body));
    assert.equal((await upload(folder.id, "later.txt", "written after the moment\n")).status, 201);

    const current = () =>
      page.evaluate((id) => fetch(`/api/v1/content/${id}`).then((r) => r.text()), first.body.id);
    assert.equal(await current(), "Dear aunt Ilse, the jam was gone in a day.\n");

    await page.getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("link", { name: "Letters" }).click();
    await act(page, "draft.txt", "Versions");
    await page.getByRole("heading", { name: "Versions of draft.txt" }).waitFor();
    const versions = page.locator("#versions li");
    await versions.first().waitFor();
    assert.equal(await versions.count(), 1, "one earlier version");
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      versions.first().getByRole("link", { name: "Download" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "draft.txt");
    assert.equal(readFileSync(await download.path(), "utf8"), "Dear aunt Ilse, thank you for the jam.\n");
    await versions.first().getByRole("button", { name: "Restore" }).click();
    await page.getByText("Version 1 is the current content again.").waitFor();
    assert.equal(await current(), "Dear aunt Ilse, thank you for the jam.\n");

    await page.getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("link", { name: "Letters" }).click();
    await page.getByRole("link", { name: "Restore to a point in time" }).click();
    await page.getByLabel("Point in time").fill(moment);
    await page.getByRole("button", { name: "Show what would change" }).click();
    const plan = page.locator("#restore-plan");
    await plan.getByText("To restore the folder to").waitFor();
    const planned = plan.getByRole("listitem").filter({ hasText: "later.txt" });
    await planned.getByText("Move to the trash").waitFor();
    await plan.getByRole("listitem").filter({ hasText: "draft.txt" }).getByText(/content from/).waitFor();
    assert.doesNotMatch(await plan.textContent(), /\d{4}-\d\d-\d\dT/, "times are shown in the reader's way");
    const names = () =>
      page.evaluate(
        (id) =>
          fetch(`/api/v1/nodes/${id}/children`)
            .then((r) => r.json())
            .then((body) => body.items.map((item) => item.name)),
        folder.id,
      );
    assert.ok((await names()).includes("later.txt"), "showing the plan changed nothing");
    await page.getByRole("button", { name: "Apply this plan" }).click();
    await plan.getByText("The folder is restored to").waitFor();
    assert.deepEqual(await names(), ["draft.txt"]);
    assert.equal(await current(), "Dear aunt Ilse, thank you for the jam.\n");
  },

  // A folder of more items than one page holds: scrolling to the end loads
  // the next page, and only the rows near the view are drawn.
  async "large-folder"({ page, server }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    const statuses = await page.evaluate(async () => {
      const post = (id, name) =>
        fetch(`/api/v1/nodes/${id}/children`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ name }),
        });
      const root = await fetch("/api/v1/nodes/root").then((r) => r.json());
      const archive = await post(root.id, "Archive").then((r) => r.json());
      const made = [];
      for (let i = 0; i < 260; i++) made.push((await post(archive.id, `Box ${String(i).padStart(3, "0")}`)).status);
      return made;
    });
    assert.ok(statuses.every((status) => status === 201), JSON.stringify(statuses));

    await page.getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("link", { name: "Archive" }).click();
    const listed = page.getByRole("list", { name: "Folder contents" });
    await listed.getByRole("link", { name: "Box 000" }).waitFor();
    const drawn = await listed.getByRole("listitem").count();
    assert.ok(drawn > 0 && drawn < 100, `${drawn} rows drawn of the first page`);
    const last = listed.getByRole("link", { name: "Box 259" });
    for (let tries = 0; tries < 50 && !(await last.count()); tries++) {
      await page.locator(".rows").evaluate((box) => box.scrollTo(0, box.scrollHeight));
      await sleep(100);
    }
    await last.waitFor();
    assert.equal(await listed.getByRole("link", { name: "Box 000" }).count(), 0, "rows out of view are not drawn");
  },
  // The whole first run from a fresh data folder, led by the banner: the
  // code, a volume, the owner with the Recovery Kit (then proved on a copy
  // of the data folder without its key file), a test mail through a real
  // SMTP server, a first backup, the three tests, the report.
  async "first-run"({ page, server, work }) {
    const banner = server.log().match(/\n {4}(http:\/\/\S+\/setup)\n {2}Setup code: {2}(\S{4}-\S{4})\n/);
    assert.ok(banner, server.log());
    const [, address, code] = banner;
    const smtp = await startSmtp(work);
    let key;
    try {
      key = await walkSetupWizard(page, address, code, smtp, work);
    } finally {
      smtp.stop();
    }
    proveRecoveryKit(server, work, key);
  },

  // A name that is taken is asked about once for the batch: keep both makes
  // a second file, replace keeps the old content as a version, which the
  // versions page restores.
  async "replace-version"({ page, server, work }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    const upload = async (text) => {
      writeFileSync(join(work, "notes.txt"), text);
      await page.getByLabel("Upload files").setInputFiles(join(work, "notes.txt"));
    };
    await upload("first words\n");
    await uploadsDone(page, 1, 1);
    await folderRow(page, "notes.txt").waitFor();

    await upload("second words\n");
    const question = page.getByRole("dialog", { name: "A file of this name is here" });
    await question.getByText("notes.txt").waitFor();
    await question.getByRole("button", { name: "Keep both" }).click();
    await folderRow(page, "notes (2).txt").waitFor();

    await upload("better words\n");
    await question.getByRole("button", { name: /^Replace/ }).click();
    await uploadsDone(page, 3, 3);
    const names = await folderRows(page).locator(".name").allTextContents();
    assert.deepEqual(names, ["notes (2).txt", "notes.txt"], "replacing made no third file");

    await act(page, "notes.txt", "Versions");
    const versions = page.locator("#versions li");
    await versions.first().waitFor();
    assert.equal(await versions.count(), 1);
    await versions.first().getByRole("button", { name: "Restore" }).click();
    await page.getByText("Version 1 is the current content again.").waitFor();
    const id = page.url().split("/").pop();
    assert.equal(await page.evaluate((id) => fetch(`/api/v1/content/${id}`).then((r) => r.text()), id), "first words\n");
  },

  // A PDF opens in a tab of its own, where Chromium's viewer draws it (the
  // content answer may not be framed); an Ogg file plays in the page; Back
  // closes the viewer and leaves the folder where it was.
  async "viewer"({ page, server, work }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    const folder = await apiFolder(page, "Evening");
    await apiFile(page, folder.id, "timetable.pdf", samplePdf(), "application/pdf");
    await apiFile(page, folder.id, "birdsong.ogg", Buffer.from("OggS\0\x02\0\0\0\0\0\0\0\0", "latin1"));
    await page.reload();
    await page.getByRole("link", { name: "Evening" }).click();

    await folderRow(page, "timetable.pdf").getByRole("button", { name: "timetable.pdf", exact: true }).click();
    const viewer = page.getByRole("dialog", { name: "timetable.pdf" });
    const [tab] = await Promise.all([
      page.context().waitForEvent("page"),
      viewer.getByRole("link", { name: "Open timetable.pdf in a new tab" }).click(),
    ]);
    const pdfViewer = "chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/";
    while (!tab.frames().some((f) => f.url().startsWith(pdfViewer))) await tab.waitForEvent("frameattached");
    assert.ok(!tab.frames().some((f) => f.url().startsWith("chrome-error:")), tab.frames().map((f) => f.url()).join(" "));
    await tab.close();

    await viewer.getByRole("button", { name: "Next file" }).click();
    const sound = page.getByRole("dialog", { name: "birdsong.ogg" });
    const audio = sound.locator("audio");
    await audio.waitFor();
    assert.match(await audio.getAttribute("src"), /mode=stream$/);
    await page.goBack();
    await sound.waitFor({ state: "detached" });
    await page.getByRole("heading", { name: "Evening" }).waitFor();

    await operationsPages(page, server, work);
  },

  // Photos with thumbnails at their size, a remuxed MKV that plays with its
  // subtitle file as a track, films that resume where they were left (the
  // remuxed one opened there, and sought in by opening it again), an Ogg
  // song, a document drawn by pdf.js, and the continue-watching row.
  async "media"({ page, server, work }) {
    const make = (line) => execFileSync("sh", ["-c", line], { cwd: work, stdio: "ignore" });
    make("ffmpeg -nostdin -y -f lavfi -i testsrc=size=1600x1200 -frames:v 1 sunset.jpg");
    const clip = "-f lavfi -i testsrc=duration=30:size=320x240:rate=25 -f lavfi -i sine=duration=30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25";
    make(`ffmpeg -nostdin -y ${clip} -c:a ac3 harbour.mkv && ffmpeg -nostdin -y ${clip} -c:a aac -movflags +faststart ferry.mp4`);
    writeFileSync(join(work, "harbour.en.srt"), "1\r\n00:00:00,000 --> 00:00:20,000\r\nGulls over the harbour\r\n");
    make("ffmpeg -nostdin -y -f lavfi -i sine=frequency=660:duration=20 -c:a libvorbis gulls.ogg");
    writeFileSync(join(work, "letter.txt"), "Dear Margit, the ferry leaves at nine.\n");
    make(`HOME=${work} soffice -env:UserInstallation=file://${work}/lo --headless --convert-to docx letter.txt`);
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    const folder = await apiFolder(page, "Holiday");
    for (const [name, type] of [["sunset.jpg", "image/jpeg"], ["harbour.mkv", "video/x-matroska"], ["harbour.en.srt", "text/plain"],
      ["ferry.mp4", "video/mp4"], ["letter.docx", "application/octet-stream"], ["gulls.ogg", "application/octet-stream"]]) {
      await apiFile(page, folder.id, name, readFileSync(join(work, name)), type);
    }
    // A busy server refuses each thumbnail once; the client asks again.
    let refused = 0;
    const firstAsk = /\/thumbnail\?size=\d+$/;
    await page.route(firstAsk, (route) => {
      refused++;
      return route.fulfill({ status: 503, contentType: "application/problem+json", body: "{}" });
    });
    await page.reload();
    await page.getByRole("link", { name: "Holiday" }).click();
    const thumb = folderRow(page, "sunset.jpg").locator('img.item-thumb[src$="&retry=1"]');
    await thumb.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumb.elementHandle());
    const width = await thumb.evaluate((img) => img.naturalWidth);
    assert.ok(width === 320 || width === 640, `thumbnail width ${width}`);
    assert.ok(refused >= 1);
    await page.unroute(firstAsk);

    await folderRow(page, "harbour.mkv").getByRole("link", { name: "harbour.mkv" }).click();
    await page.getByRole("heading", { name: "harbour.mkv" }).waitFor();
    const video = page.locator("video");
    assert.match(await video.getAttribute("src"), /\/api\/v1\/media\/.*\/stream$/);
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => document.querySelector("video").currentTime > 1, null, { timeout: 30_000 });
    const cues = await video.evaluate(async (v) => {
      const track = v.textTracks[0];
      track.mode = "showing";
      for (let i = 0; i < 100 && !(track.cues && track.cues.length); i++) await new Promise((r) => setTimeout(r, 100));
      return { label: track.label, text: track.cues?.[0]?.text };
    });
    assert.deepEqual(cues, { label: "EN (file)", text: "Gulls over the harbour" });

    await page.goBack();
    await folderRow(page, "ferry.mp4").getByRole("link", { name: "ferry.mp4" }).click();
    await page.getByRole("heading", { name: "ferry.mp4" }).waitFor();
    await video.evaluate((v) => { v.muted = true; v.currentTime = 12; return v.play(); });
    await page.waitForFunction(() => document.querySelector("video").currentTime > 13);
    const saved = page.waitForResponse((r) => r.url().endsWith("/position") && r.request().method() === "PUT");
    await video.evaluate((v) => v.pause());
    assert.equal((await saved).status(), 204);
    await page.reload();
    await page.waitForFunction(() => (document.querySelector("video")?.currentTime ?? 0) > 12);

    await page.getByRole("link", { name: "Files", exact: true }).click();
    const row = page.getByRole("region", { name: "Continue watching" });
    await row.getByRole("link", { name: /ferry\.mp4/ }).waitFor();

    // The remuxed film opens at its saved place, and a report of a stream
    // that has not played yet takes nothing away.
    await page.getByRole("link", { name: "Holiday" }).click();
    const harbour = await folderRow(page, "harbour.mkv").getByRole("link", { name: "harbour.mkv" }).getAttribute("href");
    const harbourId = harbour.split("/").pop();
    const position = () => page.evaluate((id) => fetch(`/api/v1/media/${id}/playback`).then((r) => r.json()).then((b) => b.position?.position_ms ?? null), harbourId);
    const reported = () => page.waitForResponse((r) => r.url().endsWith(`/${harbourId}/position`) && r.request().method() === "PUT");
    await page.evaluate((id) => fetch(`/api/v1/media/${id}/position`, { method: "PUT", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ position_ms: 12_000, duration_ms: 30_000 }) }), harbourId);
    await page.getByRole("link", { name: "Files", exact: true }).click();
    await page.getByRole("link", { name: "Holiday" }).click();
    await folderRow(page, "harbour.mkv").getByRole("link", { name: "harbour.mkv" }).click();
    await page.getByRole("heading", { name: "harbour.mkv" }).waitFor();
    assert.match(await video.getAttribute("src"), /\/stream\?start_ms=12000$/);
    const seekBar = page.getByRole("slider", { name: "Position in harbour.mkv" });
    assert.equal(await seekBar.inputValue(), "12000");
    await page.goBack();  // left before it played
    await page.getByRole("heading", { name: "Holiday" }).waitFor();
    assert.equal(await position(), 12_000);
    await folderRow(page, "harbour.mkv").getByRole("link", { name: "harbour.mkv" }).click();
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction(() => document.querySelector("video").currentTime > 1, null, { timeout: 30_000 });
    let put = reported();
    await video.evaluate((v) => v.pause());
    await put;
    const resumed = await position();
    assert.ok(resumed > 13_000 && resumed < 20_000, `resumed at ${resumed}`);

    // Seeking opens the stream again at the new time; reports count from there.
    await seekBar.fill("20000");
    await page.waitForFunction(() => /start_ms=20000$/.test(document.querySelector("video").getAttribute("src")));
    await video.evaluate((v) => v.play());
    await page.waitForFunction(() => document.querySelector("video").currentTime > 1, null, { timeout: 30_000 });
    put = reported();
    await video.evaluate((v) => v.pause());
    await put;
    const sought = await position();
    assert.ok(sought > 21_000 && sought < 28_000, `after the seek at ${sought}`);
    assert.ok(Number(await seekBar.inputValue()) >= 21_000);  // whole seconds

    // An Ogg song is sniffed as "application/ogg" and still gets its player.
    await page.goBack();
    await page.getByRole("heading", { name: "Holiday" }).waitFor();
    await folderRow(page, "gulls.ogg").getByRole("link", { name: "gulls.ogg" }).click();
    await page.getByRole("heading", { name: "gulls.ogg" }).waitFor();
    const song = page.locator("audio");
    assert.match(await song.getAttribute("src"), /\/content\/.*mode=stream$/);
    await song.evaluate((a) => { a.muted = true; return a.play(); });
    await page.waitForFunction(() => document.querySelector("audio").currentTime > 1, null, { timeout: 30_000 });

    await page.goBack();
    await page.getByRole("heading", { name: "Holiday" }).waitFor();
    await folderRow(page, "letter.docx").getByRole("link", { name: "letter.docx" }).click();
    const canvas = page.getByRole("img", { name: "Page 1" });
    await canvas.waitFor({ timeout: 60_000 });
    await page.waitForFunction(() => {
      const c = document.querySelector(".pages canvas");
      const data = c?.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      if (!data) return false;
      for (let i = 0; i < data.length; i += 4) if (data[i] < 200 && data[i + 3] > 0) return true;
      return false;
    }, null, { timeout: 60_000 });

    const { default: AxeBuilder } = await import("@axe-core/playwright");
    const faults = [];
    for (const path of [`/document/${new URL(page.url()).pathname.split("/").pop()}`, `/files/${folder.id}`, `/play/${harbourId}`]) {
      await page.goto(server.base + path);
      await page.waitForLoadState("networkidle");
      const { violations } = await new AxeBuilder({ page }).options({ resultTypes: ["violations"] }).setLegacyMode().analyze();
      for (const v of violations.filter((v) => v.impact === "serious" || v.impact === "critical")) faults.push(`${path}: ${v.id}`);
    }
    assert.deepEqual(faults, []);
  },

  // The owner makes share links in one browser; a visitor without an
  // account uses them in another: password, browsing with thumbnails, a
  // byte-identical download, a video, the download limit, an upload-only
  // folder, a sign-in link; the owner reads the history and revokes. Then
  // a use-once link and a 650-photo album on a phone.
  async "share-link"({ page, server, work, playwright }) {
    const clip = join(work, "clip.webm");
    const photo = join(work, "photo.png");
    try {
      execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "libvpx", clip]);
      execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", photo]);
    } catch {
      skip("ffmpeg (package ffmpeg) is required to make the sample video");
    }
    const letter = Buffer.from("Dear aunt Ilse, the ferry leaves at nine.\n");
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    const summer = await apiFolder(page, "Summer");
    await apiFile(page, summer.id, "letter.txt", letter, "text/plain");
    await apiFile(page, summer.id, "clip.webm", readFileSync(clip), "video/webm");
    await apiFile(page, summer.id, "photo.png", readFileSync(photo), "image/png");
    await apiFolder(page, "Inbox");
    const club = await apiFolder(page, "Club");
    const signInLink = await page.evaluate(
      (id) =>
        fetch(`/api/v1/nodes/${id}/links`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ capabilities: "view", require_login: true }),
        }).then((r) => r.json()),
      club.id,
    );
    await page.reload();

    async function makeLink(folder, fill) {
      await act(page, folder, "Share link");
      const dialog = page.getByRole("dialog", { name: `Share link for ${folder}` });
      await fill(dialog);
      await dialog.getByRole("button", { name: "Create link" }).click();
      const url = await dialog.getByLabel("New link").inputValue();
      await dialog.getByRole("list", { name: "Share links" }).getByRole("listitem").waitFor();
      await dialog.getByRole("button", { name: "Close" }).click();
      return url;
    }
    const shared = await makeLink("Summer", async (dialog) => {
      await dialog.getByLabel("Password (optional)").fill("ferry at nine");
      await dialog.getByLabel("Most downloads (optional)").fill("1");
    });
    const inbox = await makeLink("Inbox", (dialog) => dialog.getByLabel(/Upload only/).check());
    assert.match(shared, /^http:\/\/127\.0\.0\.1:\d+\/s\/[A-Za-z0-9_-]{32,}$/);

    const browser = await playwright.chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run"],
    });
    try {
      const visitor = await (await browser.newContext({ acceptDownloads: true })).newPage();
      visitor.setDefaultTimeout(stepTimeout);
      await visitor.goto(shared);
      await visitor.getByLabel("Password").fill("ferry at nine");
      await visitor.getByRole("button", { name: "Open" }).click();
      const items = visitor.getByRole("list", { name: "Shared items" });
      const row = (name) => items.getByRole("listitem").filter({ hasText: name });
      await row("letter.txt").waitFor();
      const thumbnail = row("photo.png").locator("img");
      await thumbnail.waitFor();
      assert.match(await thumbnail.getAttribute("src"), /\/media\/[^/]+\/thumbnail\?size=320$/, "icons come from thumbnails");
      await visitor.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumbnail.elementHandle());

      const [download] = await Promise.all([
        visitor.waitForEvent("download"),
        row("letter.txt").getByRole("link", { name: "Download letter.txt" }).click(),
      ]);
      assert.equal(sha256(readFileSync(await download.path())), sha256(letter), "the download is byte-identical");

      await row("clip.webm").getByRole("button", { name: "clip.webm" }).click();
      const video = visitor.getByLabel("Play clip.webm");
      await video.waitFor();
      await video.evaluate(
        (v) =>
          new Promise((resolve, reject) => {
            v.muted = true;
            v.onerror = () => reject(new Error(`video error ${v.error?.code}`));
            v.ontimeupdate = () => v.currentTime > 0 && resolve();
            v.play().catch(reject);
          }),
      );

      // The visitor's own download may resume; another visitor meets the limit.
      const again = await row("letter.txt").getByRole("link", { name: "Download letter.txt" }).getAttribute("href");
      assert.equal(await visitor.evaluate((href) => fetch(href, { headers: { Range: "bytes=0-3" } }).then((r) => r.status), again), 206);
      const second = await (await browser.newContext()).newPage();
      await second.goto(shared);
      await second.getByLabel("Password").fill("ferry at nine");
      await second.getByRole("button", { name: "Open" }).click();
      await second.getByRole("list", { name: "Shared items" }).getByRole("listitem").first().waitFor();
      const refused = await second.evaluate((href) => fetch(href).then(async (r) => [r.status, (await r.json()).type]), again);
      assert.deepEqual(refused, [403, "urn:tallowmere:error:download_limit"]);

      const app = await visitor.getByRole("link", { name: "Open in the app" }).getAttribute("href");
      const host = new URL(server.base).host;
      assert.match(app, new RegExp(`^tallowmere://open\\?host=${encodeURIComponent(host)}&code=[A-Za-z0-9_%-]+$`));

      await visitor.setViewportSize({ width: 390, height: 844 });
      await visitor.goto(inbox);
      await visitor.getByRole("heading", { name: "Send files to Inbox" }).waitFor();
      const inputInCard = await visitor.getByLabel("Choose files").evaluate((input) => {
        const card = input.closest("section, .card") ?? document.body;
        return input.getBoundingClientRect().right <= card.getBoundingClientRect().right;
      });
      assert.ok(inputInCard, "the file input stays inside its card");
      assert.equal(await visitor.evaluate(() => document.documentElement.scrollWidth - innerWidth), 0);
      await visitor.getByLabel("Choose files").setInputFiles({ name: "minutes.txt", mimeType: "text/plain", buffer: Buffer.from("we met\n") });
      await visitor.getByRole("list", { name: "Sent files" }).getByText("Sent (7 bytes)").waitFor();
      assert.equal(await visitor.getByRole("list", { name: "Shared items" }).count(), 0, "an upload-only link shows nothing");
      assert.equal(await visitor.getByRole("link", { name: /^Download/ }).count(), 0);

      // Sign-in links send the visitor to the sign-in page and back.
      await visitor.goto(signInLink.url);
      await visitor.getByRole("link", { name: "Sign in to open this link" }).click();
      await visitor.getByLabel("User name or e-mail").fill(ownerName);
      await visitor.getByLabel("Password").fill(ownerPassword);
      await visitor.getByRole("button", { name: "Sign in", exact: true }).click();
      await visitor.getByRole("button", { name: "Open" }).click();
      await visitor.getByRole("heading", { name: "Club" }).waitFor();

      await page.getByRole("link", { name: "My links", exact: true }).click();
      const mine = page.getByRole("list", { name: "Share links" }).getByRole("listitem").filter({ hasText: "Summer" });
      await mine.getByRole("button", { name: "Access history" }).click();
      const history = mine.getByRole("table", { name: "Access history" });
      await history.getByText("Downloaded").waitFor();
      await history.getByText("Refused (download limit)").waitFor();
      await history.getByText("Unlocked").first().waitFor();
      const inboxItems = await page.evaluate(async () => {
        const root = await fetch("/api/v1/nodes/root").then((r) => r.json());
        const top = await fetch(`/api/v1/nodes/${root.id}/children`).then((r) => r.json());
        const inbox = top.items.find((item) => item.name === "Inbox");
        return (await fetch(`/api/v1/nodes/${inbox.id}/children`).then((r) => r.json())).items.map((item) => item.name);
      });
      assert.deepEqual(inboxItems, ["minutes.txt"]);
      await mine.getByRole("button", { name: "Revoke" }).click();
      await mine.getByText("revoked").waitFor();

      await visitor.goto(shared);
      await visitor.getByRole("heading", { name: "Link not available" }).waitFor();

      // A use-once link lets its one visitor in and download, and nobody after.
      const letterNode = (await page.evaluate((id) => fetch(`/api/v1/nodes/${id}/children`).then((r) => r.json()), summer.id))
        .items.find((item) => item.name === "letter.txt");
      const once = await apiLink(page, letterNode.id, { capabilities: "view,download", max_uses: 1 });
      const guest = await (await browser.newContext({ acceptDownloads: true })).newPage();
      await guest.goto(once.url);
      const [onceDownload] = await Promise.all([
        guest.waitForEvent("download"),
        guest.getByRole("link", { name: "Download letter.txt" }).click(),
      ]);
      assert.equal(sha256(readFileSync(await onceDownload.path())), sha256(letter), "the use-once link downloads");
      const late = await (await browser.newContext()).newPage();
      await late.goto(once.url);
      await late.getByRole("heading", { name: "Link not available" }).waitFor();

      await phoneAlbum(page, browser, readFileSync(photo));
    } finally {
      await browser.close();
    }
  },

  // Someone given view and download on a folder sees it under Shared with
  // its level, and inside it no way to add, no usage, and a path back.
  async "view-only-share"({ page, server }) {
    const other = { username: "jonas", password: "our holiday photos since 2003", display_name: "Jonas" };
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    await createUser(page, other);
    const recipes = await apiFolder(page, "Recipes");
    await apiFile(page, recipes.id, "soup.txt", Buffer.from("leeks, stock\n"), "text/plain");
    await page.reload();
    await act(page, "Recipes", "Share");
    const dialog = page.getByRole("dialog");
    const levels = await dialog.getByLabel("Access").locator("option").allTextContents();
    assert.ok(levels.includes("View, download and share"), levels.join(", "));
    assert.ok(!levels.some((l) => /full control/i.test(l)), "full control is never offered");
    await dialog.getByLabel("User name or e-mail").fill(other.username);
    await dialog.getByLabel("Access").selectOption({ label: "View and download" });
    await dialog.getByRole("button", { name: "Share", exact: true }).click();
    await dialog.getByText("Shared with Jonas.").waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await signOut(page);

    await signIn(page, server.base, other.username, other.password);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    await page.getByRole("link", { name: "Shared", exact: true }).click();
    const shared = page.getByRole("list", { name: "Shared with me" }).getByRole("listitem").filter({ hasText: "Recipes" });
    await shared.getByText("View and download").waitFor();
    await shared.getByRole("link", { name: "Recipes" }).click();
    await page.getByRole("heading", { name: "Recipes" }).waitFor();
    await folderRow(page, "soup.txt").waitFor();
    await page.getByText("You can look at this folder but not add to it.").waitFor();
    assert.equal(await page.getByLabel("Upload files").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Create folder" }).count(), 0);
    assert.equal(await page.getByText(/used ·/).count(), 0, "no usage line in another person's folder");
    await folderRow(page, "soup.txt").getByRole("button", { name: "Actions for soup.txt" }).click();
    const offered = await page.getByRole("menu").getByRole("menuitem").allTextContents();
    assert.deepEqual(offered, ["Open", "Download", "Versions", "Copy"]);
    await page.keyboard.press("Escape");
    await page.getByRole("navigation", { name: "Folder path" }).getByRole("link", { name: "Shared with me" }).click();
    await page.getByRole("heading", { name: "Shared with me" }).waitFor();
  },

  // Pick a range of rows (the end with shift), move them into a folder, work
  // a row with the keys, select all there and trash them, then empty the
  // trash with one confirmation.
  async "bulk"({ page, server }) {
    await signIn(page, server.base, ownerName, ownerPassword);
    await page.getByRole("heading", { name: "My files" }).waitFor();
    const root = await page.evaluate(() => fetch("/api/v1/nodes/root").then((r) => r.json()));
    await apiFolder(page, "Album");
    for (const name of ["a.txt", "b.txt", "c.txt", "d.txt"]) await apiFile(page, root.id, name, Buffer.from(name));
    await page.reload();
    await folderRow(page, "d.txt").waitFor();

    await page.getByRole("checkbox", { name: "Select b.txt" }).click();
    await page.getByRole("checkbox", { name: "Select d.txt" }).click({ modifiers: ["Shift"] });
    const bar = page.getByRole("region", { name: "Selected items" });
    await bar.getByText("3 selected").waitFor();
    await bar.getByRole("button", { name: "Move", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Move 3 items" });
    await dialog.getByRole("button", { name: "Album" }).click();
    await dialog.getByRole("button", { name: "Move into Album" }).click();
    await folderRow(page, "d.txt").waitFor({ state: "detached" });
    assert.deepEqual(await folderRows(page).locator(".name").allTextContents(), ["Album", "a.txt"]);

    // The keys: arrows move between rows, F2 renames (the name is chosen
    // up to its extension), Delete trashes; a right-click opens the menu.
    await folderRow(page, "Album").locator(".name").focus();
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.textContent === "a.txt");
    await page.keyboard.press("F2");
    const rename = page.getByRole("dialog", { name: "Rename a.txt" });
    const chosen = await rename.getByLabel("New name").evaluate((i) => i.value.slice(i.selectionStart, i.selectionEnd));
    assert.equal(chosen, "a");
    await rename.getByRole("button", { name: "Close" }).click();
    await folderRow(page, "a.txt").click({ button: "right" });
    await page.getByRole("menu", { name: "Actions for a.txt" }).getByRole("menuitem", { name: "Rename" }).waitFor();
    await page.keyboard.press("Escape");
    await folderRow(page, "a.txt").locator(".name").focus();
    await page.keyboard.press("Delete");
    await folderRow(page, "a.txt").waitFor({ state: "detached" });

    // The sort is a column's, and stays in the address.
    await page.getByRole("button", { name: "Sort by size" }).click();
    await page.waitForURL(/[?&]sort=size&order=desc/);

    await page.getByRole("link", { name: "Album" }).click();
    await page.getByRole("heading", { name: "Album" }).waitFor();
    await folderRow(page, "c.txt").waitFor();
    await page.getByRole("checkbox", { name: "Select all" }).check();
    await bar.getByRole("button", { name: "Move to trash" }).click();
    await page.getByText("This folder is empty.", { exact: false }).waitFor();

    await page.getByRole("link", { name: "Trash", exact: true }).click();
    const trashed = page.getByRole("list", { name: "Items in the trash" }).getByRole("listitem");
    await trashed.first().waitFor();
    assert.equal(await trashed.count(), 4);
    await page.getByRole("button", { name: "Empty trash" }).click();
    await page.getByRole("button", { name: "Delete all 4 for good" }).click();
    await page.getByText("4 items were deleted for good.").waitFor();
    await page.getByText("The trash is empty.").waitFor();
  },

  // Administration → Network: a listener on a port in use is refused; then
  // to "https-local" and on to the new address under the name the browser
  // used, with the ".local" name as the other way there; the Trust page
  // there gives the root, whose fingerprint openssl reads and with which curl
  // verifies the listener.
  network: async ({ page, server, work }) => {
    await signIn(page, server.base, ownerName, ownerPassword);
    await expectSignedIn(page);
    await page.goto(server.base + "/admin");
    await page.getByRole("link", { name: "Network" }).click();
    await page.getByText("These are the configuration's settings.").waitFor();
    // A port another program holds is refused before anything changes.
    const holder = createServer();
    await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
    const taken = `127.0.0.1:${holder.address().port}`;
    await page.getByLabel("Plain listener (address:port)").fill(taken);
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText(`The server cannot listen there, so nothing was changed: listen ${taken}: Address already in use.`)
      .waitFor();
    await new Promise((resolve) => holder.close(resolve));
    await page.getByText("These are the configuration's settings.").waitFor();

    const plain = await freePort();
    const tls = await freePort();
    await page.getByLabel("Mode").selectOption("https-local");
    await page.getByLabel("Plain listener (address:port)").fill(`127.0.0.1:${plain}`);
    await page.getByLabel("HTTPS listener (address:port)").fill(`127.0.0.1:${tls}`);
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText(new RegExp(`^Changed\\. The server restarts its listeners; opening https://127\\.0\\.0\\.1:${tls}/ ` +
      `in 2 seconds\\. If that address does not open, try https://[a-z0-9-]+\\.local:${tls}/$`)).waitFor();
    await page.waitForURL((url) => url.protocol === "https:" && url.hostname === "127.0.0.1" && url.port === String(tls));
    const origin = new URL(page.url()).origin;
    await page.getByRole("heading", { name: "My files" }).waitFor();

    await page.goto(origin + "/trust");
    await page.getByText("This connection is already secured with the server's certificate.").waitFor();
    const shown = (await page.locator("#trust-fingerprint").textContent()).trim();
    const save = async (name) => {
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name }).click()]);
      const path = join(work, download.suggestedFilename());
      await download.saveAs(path);
      return path;
    };
    const der = await save("Download the root certificate");
    const pem = await save("PEM form");
    assert.ok(der.endsWith(" root.crt") && pem.endsWith(" root.pem"), `${der} ${pem}`);
    const read = execFileSync("openssl", ["x509", "-inform", "DER", "-in", der, "-noout", "-fingerprint", "-sha256"]).toString();
    assert.equal(read.trim().split("=")[1].toLowerCase(), shown);
    const health = execFileSync("curl", ["-sS", "--max-time", "10", "--cacert", pem, `https://localhost:${tls}/healthz`]).toString();
    assert.match(health, /"status":"ok"/);
  },

  // Every page in each colour scheme at a desktop's size, and at a phone's
  // (one journey each, to stay within the time limit).
  "every-page-light": (context) => everyPage(context, { colorScheme: "light", width: 1280, height: 800 }),
  "every-page-dark": (context) => everyPage(context, { colorScheme: "dark", width: 1280, height: 800 }),
  "every-page-phone": (context) => everyPage(context, { colorScheme: "light", width: 390, height: 844 }),

};

async function apiLink(page, nodeId, body) {
  return page.evaluate(
    ({ nodeId, body }) =>
      fetch(`/api/v1/nodes/${nodeId}/links`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).then((r) => r.json()),
    { nodeId, body },
  );
}

// A 650-photo album through a link on a phone-sized page in both colour
// schemes: every photo reachable by scrolling, icons from thumbnails, no
// 429 even after a reload, nothing wider than the window, no serious
// accessibility fault; a refused thumbnail asked for again; and the owner's
// link rows keep their buttons clear of their text.
async function phoneAlbum(page, browser, photo) {
  const count = 650;
  const album = await apiFolder(page, "Album");
  await page.evaluate(
    async ({ parent, bytes, count }) => {
      const names = Array.from({ length: count }, (_, i) => `photo-${String(i + 1).padStart(3, "0")}.png`);
      const send = async (name) => {
        const r = await fetch(`/api/v1/uploads/simple?${new URLSearchParams({ parent, name })}`, {
          method: "PUT",
          body: new Blob([new Uint8Array(bytes)], { type: "image/png" }),
        });
        if (r.status !== 201) throw new Error(`${name}: ${r.status}`);
      };
      for (let i = 0; i < names.length; i += 16) await Promise.all(names.slice(i, i + 16).map(send));
    },
    { parent: album.id, bytes: Array.from(photo), count },
  );
  const link = await apiLink(page, album.id, { capabilities: "view,preview,download" });
  const { default: AxeBuilder } = await import("@axe-core/playwright");
  const faults = [];
  for (const colorScheme of ["light", "dark"]) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme });
    const phone = await context.newPage();
    const statuses = [];
    const originals = [];
    phone.on("response", (r) => statuses.push(r.status()));
    phone.on("request", (r) => r.url().includes("/content/") && originals.push(r.url()));
    const items = phone.getByRole("list", { name: "Shared items" }).getByRole("listitem");
    const everyPhoto = async () => {
      await items.first().waitFor();
      await phone.waitForFunction(
        (count) => {
          scrollTo(0, document.body.scrollHeight);
          return document.querySelectorAll("[aria-label='Shared items'] > li").length >= count;
        },
        count,
        { polling: 250, timeout: 120_000 },
      );
      // The whole page of thumbnails at once, as a long fling would.
      await phone.evaluate(() => document.querySelectorAll("img.item-thumb").forEach((img) => (img.loading = "eager")));
      await phone.waitForFunction(
        () => [...document.querySelectorAll("img.item-thumb")].every((img) => img.complete && img.naturalWidth > 0),
        null,
        { polling: 500, timeout: 120_000 },
      );
    };
    await phone.goto(link.url);
    await everyPhoto();
    await phone.reload();
    await everyPhoto();
    const names = await items.evaluateAll((rows) => rows.map((row) => row.querySelector(".item-text > :first-child").textContent));
    assert.equal(new Set(names).size, count, `${colorScheme}: every photo is listed once`);
    const sources = await phone.locator("img.item-thumb").evaluateAll((imgs) => imgs.map((img) => img.getAttribute("src")));
    assert.equal(sources.length, count);
    assert.ok(sources.every((src) => /\/thumbnail\?size=320$/.test(src)), "icons come from thumbnails");
    assert.deepEqual(originals, [], "no original is loaded for the list");
    assert.equal(statuses.filter((s) => s === 429).length, 0, `${colorScheme}: no request was refused after a reload`);

    await items.filter({ hasText: "photo-650.png" }).getByRole("button", { name: "photo-650.png" }).click();
    const preview = phone.locator(".viewer-stage img");
    await phone.waitForFunction((img) => img.complete && img.naturalWidth > 0, await preview.elementHandle());
    assert.match(await preview.getAttribute("src"), /\/thumbnail\?size=1280$/);
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    if (wide > 0) faults.push(`${colorScheme} album: ${wide}px wider than the window`);
    const { violations } = await new AxeBuilder({ page: phone }).options({ resultTypes: ["violations"] }).setLegacyMode().analyze();
    for (const v of violations.filter((v) => v.impact === "serious" || v.impact === "critical")) faults.push(`${colorScheme} album: ${v.id}`);
    await context.close();
  }

  // A busy server refuses each list thumbnail once; the visitor's page asks again.
  const busy = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const visitor = await busy.newPage();
  const firstAsk = /\/thumbnail\?size=320$/;
  let refused = 0;
  await visitor.route(firstAsk, (route) => {
    refused++;
    return route.fulfill({ status: 503, contentType: "application/problem+json", body: "{}" });
  });
  await visitor.goto(link.url);
  const retried = visitor.locator('img.item-thumb[src$="&retry=1"]').first();
  await retried.waitFor();
  await visitor.waitForFunction((img) => img.complete && img.naturalWidth > 0, await retried.elementHandle());
  assert.ok(refused >= 1);
  await busy.close();

  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(new URL("/links", page.url()).href);
  const rows = page.getByRole("list", { name: "Share links" }).getByRole("listitem");
  await rows.first().waitFor();
  const overlaps = await rows.evaluateAll((items) =>
    items.filter((li) => {
      const text = li.querySelector(".item-text").getBoundingClientRect();
      const actions = li.querySelector(".actions").getBoundingClientRect();
      return text.bottom > actions.top && actions.bottom > text.top && text.right > actions.left && actions.right > text.left;
    }).length,
  );
  assert.equal(overlaps, 0, "the buttons of a link row lie clear of its text");
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  if (wide > 0) faults.push(`/links: ${wide}px wider than the window`);
  assert.deepEqual(faults, []);
}

// Every page at one size in one colour scheme: at a desktop's size no
// serious or critical accessibility fault, at any size nothing wider than
// the window (the colours and names do not change with the width). With no
// volume yet the owner's Files page leads to storage.
async function everyPage({ page, server }, { colorScheme, width, height }) {
  await page.emulateMedia({ colorScheme });
  await page.setViewportSize({ width, height });
  await signIn(page, server.base, ownerName, ownerPassword);
  await page.getByRole("heading", { name: "My files" }).waitFor();
  await page.getByText("No storage volume yet.").waitFor();
  await page.getByRole("link", { name: "Add a storage volume" }).click();
  assert.equal(new URL(page.url()).pathname, "/admin/storage");
  const folder = await apiFolder(page, "Notes");
  await connectApps(page, server.base);

  const { default: AxeBuilder } = await import("@axe-core/playwright");
  const pages = ["/", `/files/${folder.id}`, "/shared", "/trash", "/account", "/activity", "/incidents", "/duplicates",
    "/activate", "/admin", "/admin/users", "/admin/incidents", "/admin/access-grants", "/admin/security",
    "/admin/storage", `/restore/${folder.id}`, `/versions/${folder.id}`, "/account/connect", "/links", "/admin/links",
    "/admin/health", "/admin/backups", "/admin/mail", "/admin/jobs", "/admin/updates", "/admin/alerts",
    "/setup", "/admin/network", "/trust"];
  const faults = [];
  for (const path of pages) {
    await page.goto(server.base + path);
    await page.getByRole("button", { name: "Sign out", includeHidden: true }).waitFor({ state: "attached" });
    await page.waitForLoadState("networkidle");
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    if (wide > 0) faults.push(`${path}: ${wide}px wider than the window`);
    if (width < 1280) continue;
    // The pages have no frames of other origins: axe runs in the page
    // itself rather than finishing in a tab of its own each time.
    const axe = new AxeBuilder({ page }).options({ resultTypes: ["violations"] }).setLegacyMode();
    const { violations } = await axe.analyze();
    for (const v of violations.filter((v) => v.impact === "serious" || v.impact === "critical")) {
      faults.push(`${path}: ${v.id} at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    }
  }
  assert.deepEqual(faults, []);
}

// The administrator's operations pages with the two files above stored:
// a fast re-check, a job run now, a backup into a real folder, and the
// refusals of updates without a key and of alerts without mail, each in
// the server's own words.
async function operationsPages(page, server, work) {
  await page.goto(server.base + "/admin/health");
  const checks = page.getByRole("list", { name: "Health checks" });
  const clock = checks.getByRole("listitem").filter({ hasText: "Clock and time synchronisation" });
  await clock.getByText("Synchronisation state is not readable").waitFor();
  await checks.getByRole("listitem").filter({ hasText: "Storage volumes" }).getByText("OK", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Check again (fast)" }).click();
  await clock.getByText("Synchronisation state is not readable").waitFor({ state: "detached" });
  await clock.getByText("OK", { exact: true }).waitFor();
  assert.equal(await checks.getByRole("listitem").count(), 17);

  await page.goto(server.base + "/admin/jobs");
  const jobs = page.getByRole("list", { name: "Jobs", exact: true }).getByRole("listitem");
  await jobs.filter({ hasText: "temp-cleanup" }).getByRole("button", { name: /^Run now\W+temp-cleanup$/ }).click();
  await page.getByText(/^temp-cleanup: ./).waitFor();
  const jobRuns = page.getByRole("list", { name: "Job runs" }).getByRole("listitem");
  await jobRuns.filter({ hasText: "temp-cleanup" }).getByText("Succeeded").waitFor();

  const target = join(work, "backup");
  await page.goto(server.base + "/admin/backups");
  await page.getByText("No backup destination is chosen yet.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Back up now" }).isDisabled(), true);
  await page.getByLabel("Folder for backups (absolute path)").fill(target);
  await page.getByRole("button", { name: "Use this folder" }).click();
  await page.getByText(`Backups go to ${target}.`).waitFor();
  await page.getByText(/^The backup folder seems to be on the same drive as your files\./).waitFor();
  // One stored file as a pipe: the run waits at it, going on in the
  // background with its progress shown, until the journey writes it.
  const blobsDir = join(work, "volume", "blobs");
  const blobFile = join(blobsDir, readdirSync(blobsDir, { recursive: true }).find((p) => /[0-9a-f]{64}$/.test(p)));
  const content = readFileSync(blobFile);
  rmSync(blobFile);
  execFileSync("mkfifo", [blobFile]);
  try {
    await page.getByRole("button", { name: "Back up now" }).click();
    await page.getByRole("progressbar", { name: "Backup progress" }).waitFor();
    await page.getByText(/^Copying files: \d of 2 files, /).waitFor();
    assert.equal(await page.getByRole("button", { name: "Back up now" }).isDisabled(), true);
    assert.deepEqual(await axeFaults(page, "backup running"), []);
  } catch (error) {
    // Never leave a run waiting at the pipe, or the server could not stop.
    try {
      writeFileSync(blobFile, content, { flag: constants.O_WRONLY | constants.O_NONBLOCK });
    } catch {}
    throw error;
  }
  writeFileSync(blobFile, content);
  await page.getByText(/^Backup done: 2 of 2 blobs copied, \d+ bytes\.$/).waitFor();
  assert.equal(await page.getByRole("progressbar", { name: "Backup progress" }).count(), 0);
  const backupRun = page.getByRole("list", { name: "Backup runs" }).getByRole("listitem").first();
  await backupRun.getByText("Succeeded").waitFor();
  await backupRun.getByText(new RegExp(`^2 of 2 blobs copied, \\d+ bytes · ${target} · finished `)).waitFor();
  assert.ok(readdirSync(target, { recursive: true }).length > 2, "the backup folder holds the copies");

  await page.goto(server.base + "/admin/updates");
  await page.getByText("No update public key is configured for this build; updates are installed by hand.").waitFor();

  await page.goto(server.base + "/admin/mail");
  await page.getByLabel("Send a test message to").fill("margit@example.org");
  await page.getByRole("button", { name: "Send test message" }).click();
  await page.getByText("Save the mail server settings first.").waitFor();
  await page.getByLabel("Mail server (host name)").fill("smtp.example.org");
  await page.getByLabel("Port").fill("70000");
  await page.getByLabel("Sender address").fill("fernholt@example.org");
  await page.getByRole("button", { name: "Save mail settings" }).click();
  await page.getByText("port must be between 1 and 65535", { exact: true }).waitFor();

  await page.goto(server.base + "/admin/alerts");
  await page.getByRole("button", { name: "Send a test alert" }).click();
  await page.getByText("configure a mail server and a recipient first").waitFor();

  await page.goto(server.base + "/admin");
  await page.getByRole("button", { name: "Reopen setup" }).click();
  await page.getByText("The setup wizard is open again.").waitFor();
}

// --- The first run

// The mail tests' SMTP server, on loopback: its plain listener takes
// AUTH PLAIN without TLS, which the server allows only towards loopback.
async function startSmtp(work) {
  const folder = join(work, "smtp");
  mkdirSync(folder);
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
    "-keyout", join(folder, "key.pem"), "-out", join(folder, "cert.pem")], { stdio: "ignore" });
  const script = new URL("../../src/mail/testdata/smtp_server.py", import.meta.url).pathname;
  const mails = join(folder, "mails");
  const child = spawn("/usr/bin/python3", [script, mails, join(folder, "cert.pem"), join(folder, "key.pem"), "mailer",
    "smtp secret"], { stdio: ["ignore", "pipe", "ignore"] });
  const ready = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/READY .*plain=(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", (rc) => reject(new Error(`the SMTP server exited (${rc}); python3-aiosmtpd is required`)));
  });
  const received = () => (existsSync(mails) ? readdirSync(mails).filter((n) => n.endsWith(".eml")) : [])
    .map((n) => readFileSync(join(mails, n), "utf8"));
  return { port: ready, received, stop: () => child.kill("SIGTERM") };
}

async function axeFaults(page, where) {
  const { default: AxeBuilder } = await import("@axe-core/playwright");
  const { violations } = await new AxeBuilder({ page }).options({ resultTypes: ["violations"] }).setLegacyMode().analyze();
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${where}: ${v.id}`);
}

// Every screen of the wizard as a newcomer meets it; gives the recovery key.
async function walkSetupWizard(page, address, code, smtp, work) {
  const faults = [];
  const screen = (name) => page.getByRole("heading", { name, exact: true }).waitFor();
  const button = (name) => page.getByRole("button", { name, exact: true });

  await page.goto(address);
  await page.getByLabel("Setup code").fill("AAAA-AAAA");
  faults.push(...(await axeFaults(page, "code")));
  await button("Continue").click();
  await page.getByText(/^That code is not right\./).waitFor();
  await page.goto("about:blank");
  await page.goto(`${address}#code=${code.toLowerCase()}`);
  await screen("Hardware and operating system");
  assert.equal(new URL(page.url()).hash, "", "the code left the address bar");
  await page.getByRole("list", { name: "Checks" }).getByRole("listitem").first().waitFor();
  await page.getByRole("button", { name: /^Continue/ }).click();

  await screen("Storage detection, Storage selection, Storage allocation");
  const volume = join(work, "volume");
  await page.getByLabel("Folder (absolute path)").fill(volume);
  await page.getByLabel("Allow the operating system's drive").check();
  faults.push(...(await axeFaults(page, "storage")));
  await button("Add volume").click();

  await screen("Administrator account");
  await page.getByLabel("User name").fill(ownerName);
  await page.getByLabel("Display name").fill("Margit");
  await page.getByLabel("E-mail").fill("margit@home.example");
  await page.getByLabel("Password", { exact: true }).fill(ownerPassword);
  await page.getByLabel("Password again").fill(ownerPassword);
  await button("Create the owner account").click();
  const key = (await page.getByTestId("recovery-key").textContent()).trim();
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("link", { name: "Download the Recovery Kit" }).click(),
  ]);
  const kitFile = readFileSync(await download.path(), "utf8");
  assert.ok(kitFile.includes(`Recovery key:  ${key}\n`), kitFile);
  assert.ok(await button("Continue").isDisabled(), "the kit is confirmed as saved before going on");
  faults.push(...(await axeFaults(page, "recovery kit")));
  const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
  for (const secret of [key, code, code.replace("-", "")]) assert.ok(!stored.includes(secret), stored);
  await page.getByLabel("I saved the Recovery Kit somewhere safe").check();
  await button("Continue").click();

  // The server keeps the place: a reload comes back to the next step.
  await screen("Security");
  await page.reload();
  await screen("Security");
  await button("Continue").click();
  await screen("Local network");
  await page.getByRole("radio", { name: /^http:\/\/127\.0\.0\.1:\d+\/$/ }).waitFor();
  await button("Continue").click();
  await screen("Remote access");
  await page.getByRole("radio", { name: /Only at home/ }).check();
  await button("Continue").click();
  // The HTTPS step shows the mode in force as the wizard's network route
  // gives it. A refused change leaves it; "https-local" moves the wizard to
  // the new address under the name the browser used, where the owner is still
  // signed in and keeping the mode marks the step.
  await screen("HTTPS");
  const setupGet = (path) => page.evaluate((p) => fetch(p).then((r) => r.json()), path);
  const shownMode = async () => (await page.locator("#network-mode").textContent()).trim();
  assert.equal((await setupGet("/api/v1/setup/https")).effective.mode, "http");
  assert.equal(await shownMode(), "Plain HTTP on the home network");
  await page.getByText(/^On your own network the server speaks plain HTTP\./).waitFor();
  faults.push(...(await axeFaults(page, "https")));
  await page.getByLabel("Mode").selectOption("https-local");
  await page.getByLabel("HTTPS listener (address:port)").fill("127.0.0.1:70000");
  await button("Apply").click();
  await page.getByText(/port 70000 is out of range/).waitFor();
  assert.equal((await setupGet("/api/v1/setup/https")).effective.mode, "http", "a refused change is not applied");
  const tls = await freePort();
  await page.getByLabel("Plain listener (address:port)").fill(`127.0.0.1:${await freePort()}`);
  await page.getByLabel("HTTPS listener (address:port)").fill(`127.0.0.1:${tls}`);
  await button("Apply").click();
  await page.waitForURL((url) => url.protocol === "https:" && url.hostname === "127.0.0.1" && url.port === String(tls)
    && url.pathname === "/setup");
  // The same name: the owner's session goes along.
  await screen("HTTPS");
  const network = await setupGet("/api/v1/setup/https");
  assert.equal(network.effective.mode, "https-local");
  assert.equal(await shownMode(), "HTTPS on the home network");
  await button("Keep this mode").click();
  await screen("E-mail");
  const https = (await setupGet("/api/v1/setup/status")).status.data["9"];
  assert.deepEqual(https, { acknowledged: true, public_url: network.config_public_url }, JSON.stringify(https));

  await button("Continue").click();
  await page.getByText("setup: invalid input: configure a mail server or skip the step").waitFor();
  await page.getByLabel("Mail server (SMTP host)").fill("127.0.0.1");
  await page.getByLabel("Port").fill(String(smtp.port));
  await page.getByLabel("Sender address").fill("server@home.example");
  await page.getByLabel("User name (optional)").fill("mailer");
  await page.getByLabel("Password (optional)").fill("smtp secret");
  await page.getByLabel("Allow a connection without TLS").check();
  await button("Save mail settings").click();
  await page.getByLabel("Send a test message to").fill("margit@home.example");
  faults.push(...(await axeFaults(page, "mail")));
  await button("Send test message").click();
  await page.getByText("A test message was sent to margit@home.example.").waitFor();
  const mails = smtp.received();
  assert.equal(mails.length, 1);
  assert.match(mails[0], /^X-Test-Rcpt-To: margit@home\.example\r?$/m);
  assert.match(mails[0], /^Subject: Fernholt: test message\r?$/m);
  await button("Continue").click();

  await screen("Backup");
  const backup = join(work, "backup");
  await page.getByLabel("Backup folder (absolute path)").fill(backup);
  await button("Save backup folder").click();
  await page.getByRole("alert").getByText(/^The backup folder seems to be on the same drive as your files\./).waitFor();
  await button("Run the first backup now").click();
  await page.getByText(/^Backup done: /).waitFor({ timeout: 60_000 });
  assert.deepEqual(readdirSync(backup).filter((n) => !n.startsWith(".")).sort(), ["blobs", "manifest.json", "metadata.db"]);
  await button("Continue").click();

  await screen("Test upload, Test download, Test media playback");
  await button("Run the tests").click();
  const results = page.getByRole("list", { name: "Test results" }).getByRole("listitem");
  await results.nth(2).waitFor({ timeout: 60_000 });
  assert.deepEqual(await results.locator("strong + span").allTextContents(), ["passed", "passed", "passed"],
    (await results.allTextContents()).join("\n"));
  faults.push(...(await axeFaults(page, "tests")));
  await button("Continue").click();

  await screen("Final report");
  await button("Finish the setup").click();
  await screen("Setup is complete");
  const status = await page.evaluate(() => fetch("/api/v1/setup/status").then((r) => r.json()));
  assert.equal(status.status.completed, true);
  assert.equal(status.status.next_step, 16);
  for (const step of ["12", "13", "14"]) assert.equal(status.status.data[step].passed, true, JSON.stringify(status.status.data));
  assert.equal(status.status.data["10"].skipped, false);
  assert.equal(status.status.backup_target, backup);
  assert.ok(readdirSync(join(volume, "blobs")).length > 0, "the tests' files went to the new volume");
  faults.push(...(await axeFaults(page, "complete")));
  assert.deepEqual(faults, []);
  return key;
}

// The downloaded kit brings back the master key on a copy of the data
// folder that lost its key file.
function proveRecoveryKit(server, work, key) {
  const data = join(work, "data");
  const copy = join(work, "data-copy");
  mkdirSync(copy);
  execFileSync("sqlite3", [join(data, "metadata.db"), `.backup '${join(copy, "metadata.db")}'`]);
  const config = join(work, "copy.toml");
  writeFileSync(config, readFileSync(server.config, "utf8").replace(`data_dir = "${data}"`, `data_dir = "${copy}"`));
  const out = execFileSync(server.binary, ["admin", "recover-owner", "-recovery-key", key, "-password-stdin", "-config", config],
    { input: "a new password for the owner\n" }).toString();
  assert.match(out, /^master key file restored from the Recovery Kit: /m);
  assert.match(out, new RegExp(`^owner ${ownerName} recovered via recovery_kit;`, "m"));
  const keyId = (file) => readFileSync(file, "utf8").split(":")[1];
  assert.equal(keyId(join(copy, "master.key")), keyId(join(data, "master.key")));
  assert.equal(readFileSync(join(copy, "master.key"), "utf8"), readFileSync(join(data, "master.key"), "utf8"));
}

// Account → Connect apps: the cloud key and the owner's publication
// switch, which stays on while the directory cannot be reached.
async function connectApps(page, base) {
  await page.goto(base + "/account");
  await page.getByRole("link", { name: "Connect apps" }).click();
  const key = await page.getByTestId("cloud-id").textContent();
  assert.match(key, /^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$/);
  await page.getByRole("link", { name: `http://127.0.0.1:9/c/${key}` }).waitFor();
  await page.getByText("Publication is off.").waitFor();
  const publish = page.getByLabel("Publish this cloud's addresses to the app directory");
  // The box follows the server's answer, not the click.
  await publish.click();
  await page.getByText("This cloud's addresses are published.").waitFor();
  await page.getByText(/^Last error: directory unreachable: /).waitFor();
  assert.equal(await publish.isChecked(), true);
  await publish.click();
  await page.getByText("Publication is off.").waitFor();
  assert.equal(await publish.isChecked(), false);
}

// A one-page PDF that says "Ferry timetable".
function samplePdf() {
  const stream = "BT /F1 24 Tf 40 100 Td (Ferry timetable) Tj ET";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let text = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const at = text.length;
    text += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, "latin1");
}

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// One poll as a device without a browser makes it.
function curlPoll(base, deviceCode) {
  const out = execFileSync("curl", [
    "-s",
    "-w",
    "\n%{http_code}",
    "-H",
    "Content-Type: application/json",
    "-d",
    JSON.stringify({ device_code: deviceCode }),
    `${base}/api/v1/auth/device/poll`,
  ]).toString();
  const cut = out.lastIndexOf("\n");
  return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut) };
}

const journeysWithVolume = new Set(["access-grant", "files", "restore", "replace-version", "viewer", "view-only-share", "bulk",
  "media", "share-link"]);

// The network journeys follow the server to HTTPS from a root the browser
// has not installed.
const httpsLocalArgs = ["--ignore-certificate-errors"];
const browserArgs = { network: httpsLocalArgs, "first-run": httpsLocalArgs };

async function main() {
  const name = process.argv[2];
  const journey = journeys[name];
  if (!journey) throw new Error(`no journey "${name}"; there are: ${Object.keys(journeys).join(", ")}`);
  const binary = process.env.TALLOWMERE_BINARY;
  if (!binary) throw new Error("TALLOWMERE_BINARY is not set");
  if (!existsSync(chromiumPath)) skip(`${chromiumPath} (package chromium) is required`);
  const playwright = await import("playwright-core").catch(() => null);
  if (!playwright) skip("playwright-core is not installed in tests/browser (npm ci there)");

  const work = mkdtempSync(join(tmpdir(), "tallowmere-browser-"));
  const server = await startServer(binary, work, { volume: journeysWithVolume.has(name), fresh: name === "first-run" });
  const context = await playwright.chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    acceptDownloads: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-sync", ...(browserArgs[name] ?? [])],
  });
  context.setDefaultTimeout(stepTimeout);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await journey({ page, server, work, playwright });
    console.log(`PASS: ${name}`);
  } catch (error) {
    console.error(`FAIL: ${name}\n${error.stack ?? error}\n--- server log\n${server.log()}`);
    process.exitCode = 1;
  } finally {
    await context.close();
    server.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
