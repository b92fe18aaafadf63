// The wizard's three tests, done for real against the owner's own files: a
// file goes up, comes back byte for byte, and a sound made here plays from
// the server. Each gives what the wizard records for its step.
import { answerOf } from "../api";
import { contentUrl, filesApi, formatBytes, type Node } from "../files/api";

export interface Outcome {
  passed: boolean;
  detail: string;
}

const uploadSize = 256 * 1024;

function randomBytes(size: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  // The random source gives at most 64 KiB per call.
  for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
  return bytes;
}

async function upload(name: string, body: Blob): Promise<Node | string> {
  const root = await filesApi.root();
  if (!root.ok) return root.message;
  const query = new URLSearchParams({ parent: root.body.id, name });
  try {
    const response = await fetch(`/api/v1/uploads/simple?${query}`, { method: "PUT", body, credentials: "same-origin" });
    const answer = answerOf<Node>(response.status, await response.json().catch(() => null));
    return answer.ok ? answer.body : answer.message;
  } catch {
    return "The server cannot be reached.";
  }
}

const stamp = () => new Date().toISOString().replace(/[:.]/g, "-");

// The uploaded file stays for the download test.
export async function testUpload(): Promise<Outcome & { sent?: { node: Node; bytes: Uint8Array<ArrayBuffer> } }> {
  const bytes = randomBytes(uploadSize);
  const node = await upload(`setup-test-${stamp()}.bin`, new Blob([bytes]));
  if (typeof node === "string") return { passed: false, detail: `The upload failed: ${node}` };
  if (node.size !== bytes.length) {
    return { passed: false, detail: `The server stored ${node.size} bytes of ${bytes.length}.` };
  }
  return { passed: true, detail: `Uploaded ${formatBytes(bytes.length)} as ${node.name}.`, sent: { node, bytes } };
}

export async function testDownload(sent: { node: Node; bytes: Uint8Array }): Promise<Outcome> {
  let got: Uint8Array;
  try {
    const response = await fetch(contentUrl(sent.node.id), { credentials: "same-origin" });
    if (!response.ok) return { passed: false, detail: `The download failed (HTTP ${response.status}).` };
    got = new Uint8Array(await response.arrayBuffer());
  } catch {
    return { passed: false, detail: "The download broke off." };
  }
  await filesApi.trash(sent.node.id);
  const differs = got.length !== sent.bytes.length || got.some((b, i) => b !== sent.bytes[i]);
  if (differs) return { passed: false, detail: `The downloaded ${got.length} bytes differ from the uploaded file.` };
  return { passed: true, detail: `Downloaded ${formatBytes(got.length)}; every byte matches.` };
}

// One second of a 440 Hz tone as 8 kHz mono 16-bit PCM in a WAV file.
function tone(): Blob {
  const rate = 8000;
  const samples = rate;
  const view = new DataView(new ArrayBuffer(44 + samples * 2));
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
  return new Blob([view.buffer], { type: "audio/wav" });
}

// Plays the sound muted to its end, as the player streams it.
export async function testPlayback(): Promise<Outcome> {
  const node = await upload(`setup-test-${stamp()}.wav`, tone());
  if (typeof node === "string") return { passed: false, detail: `The test sound could not be uploaded: ${node}` };
  const audio = new Audio();
  audio.muted = true;
  const outcome = await new Promise<Outcome>((resolve) => {
    const timer = setTimeout(() => resolve({ passed: false, detail: "The test sound did not finish playing within 20 seconds." }), 20_000);
    const finish = (result: Outcome) => {
      clearTimeout(timer);
      resolve(result);
    };
    audio.onended = () => finish({ passed: true, detail: `Played ${audio.duration.toFixed(1)} s of ${node.name} from the server.` });
    audio.onerror = () => finish({ passed: false, detail: `The browser could not play the file (media error ${audio.error?.code ?? "?"}).` });
    audio.src = contentUrl(node.id, "stream");
    audio.play().catch((e: Error) => finish({ passed: false, detail: `Playback did not start: ${e.message}` }));
  });
  audio.removeAttribute("src");
  await filesApi.trash(node.id);
  return outcome;
}
