// The media routes: thumbnails, the playback answer, positions, document
// previews and the continue-watching list.
import { call } from "../api";
import type { Node } from "../files/api";

export interface Decision {
  mode: "direct" | "remux" | "transcode_audio" | "download";
  content_type: string;
  reason?: string;
  seekable: boolean;
  kind: string;
}

export interface Track {
  index: number;
  codec: string;
  language?: string;
  title?: string;
}

export interface Position {
  node_id: string;
  position_ms: number;
  duration_ms?: number;
  finished: boolean;
  updated_at: string;
}

export interface Playback {
  decision: Decision;
  metadata: { duration_ms?: number; audio_tracks?: Track[] } | null;
  subtitles: { id: string; label: string; language?: string }[];
  position?: Position;
  stream_url: string;
}

const media = (id: string) => `/api/v1/media/${encodeURIComponent(id)}`;

export const thumbnailUrl = (id: string, size: number) => `${media(id)}/thumbnail?size=${size}`;
export const documentUrl = (id: string) => `${media(id)}/document`;
export const subtitleUrl = (id: string, source: string) => `${media(id)}/subtitles?source=${encodeURIComponent(source)}`;

export const mediaApi = {
  playback: (id: string) => call<Playback>("GET", `${media(id)}/playback`),
  setPosition: (id: string, position_ms: number, duration_ms: number) =>
    call("PUT", `${media(id)}/position`, { position_ms, duration_ms }),
  continueWatching: () => call<{ items: { node: Node; position: Position }[] }>("GET", "/api/v1/media/continue-watching"),
};

// Files the player page takes: sound and film the caller may play. Every
// Ogg file is sniffed as "application/ogg"; the server tells song from film.
export function isMedia(item: Node): boolean {
  const mime = (item.mime ?? "").toLowerCase();
  return item.kind === "file" && (mime.startsWith("video/") || mime.startsWith("audio/") || mime === "application/ogg");
}

const officeTypes = /msword|wordprocessingml|opendocument\.(text|spreadsheet|presentation)|rtf|ms-excel|spreadsheetml|ms-powerpoint|presentationml/;
const officeNames = /\.(docx?|odt|rtf|xlsx?|ods|pptx?|odp)$/i;

export function isDocument(item: Node): boolean {
  return item.kind === "file" && (officeTypes.test(item.mime ?? "") || officeNames.test(item.name));
}

// Pictures and films get a small picture of their own in folder views.
export function hasThumbnail(item: Node): boolean {
  const mime = (item.mime ?? "").toLowerCase();
  return item.kind === "file" && (mime.startsWith("image/") || mime.startsWith("video/"));
}
