// Plays a video or song as the server decided: the file itself, or a live
// conversion. Subtitle sources become tracks, the place reached is saved
// every few seconds and on pause, and a later visit starts there again. A
// live conversion has no byte ranges: it is opened again at the time the
// viewer seeks to, and its element's clock counts from there.
import { useEffect, useRef, useState } from "preact/hooks";
import { contentUrl, filesApi, type Node } from "../files/api";
import { mediaApi, subtitleUrl, type Playback } from "./api";

const reportEvery = 5000;

export function PlayerPage({ id }: { id: string }) {
  const [item, setItem] = useState<Node | null>(null);
  const [playback, setPlayback] = useState<Playback | null>(null);
  const [audio, setAudio] = useState<number | null>(null);
  const [error, setError] = useState("");
  // Where the viewer is, so that another sound track goes on from there.
  const reached = useRef<number | null>(null);
  useEffect(() => {
    filesApi.get(id).then((a) => (a.ok ? setItem(a.body.node) : setError(a.message)));
    mediaApi.playback(id).then((a) => (a.ok ? setPlayback(a.body) : setError(a.message)));
  }, [id]);

  if (error) return <section class="card wide"><p role="alert">{error}</p></section>;
  if (!playback || !item) return <section class="card wide"><p>Loading…</p></section>;
  const { decision } = playback;
  const tracks = playback.metadata?.audio_tracks ?? [];
  const saved = playback.position && !playback.position.finished ? playback.position.position_ms : 0;
  return (
    <section class="card wide player">
      <h1>{item.name}</h1>
      {decision.mode === "download" ? (
        <>
          <p>This file cannot be played here: {decision.reason}.</p>
          <a class="button" href={contentUrl(id)} download={item.name}>
            Download {item.name}
          </a>
        </>
      ) : (
        <>
          <Player key={audio ?? -1} id={id} item={item} playback={playback} audio={audio}
            startAt={reached.current ?? saved} onReach={(at) => (reached.current = at)} />
          {decision.mode === "remux" && tracks.length > 1 && (
            <label>
              Sound
              <select value={audio ?? tracks[0].index} onChange={(e) => setAudio(Number(e.currentTarget.value))}>
                {tracks.map((t) => (
                  <option key={t.index} value={t.index}>
                    {t.title || (t.language ?? "").toUpperCase() || `Track ${t.index}`}
                  </option>
                ))}
              </select>
            </label>
          )}
          {decision.reason && <p class="aside-note">{decision.reason}</p>}
        </>
      )}
    </section>
  );
}

interface PlayerProps {
  id: string;
  item: Node;
  playback: Playback;
  audio: number | null;
  startAt: number;
  onReach: (ms: number) => void;
}

function Player({ id, item, playback, audio, startAt, onReach }: PlayerProps) {
  const ref = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const live = playback.decision.mode === "remux" || playback.decision.mode === "transcode_audio";
  // Where a live stream was opened; the element's time counts from there.
  const [opened, setOpened] = useState(live ? startAt : 0);
  const [now, setNow] = useState(startAt);
  const [dragged, setDragged] = useState<number | null>(null);
  const video = playback.decision.content_type.startsWith("video/");
  const known = playback.metadata?.duration_ms ?? 0;
  const src = live ? streamAddress(playback.stream_url, audio, opened) : playback.stream_url;

  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    if (!live && startAt > 0) element.currentTime = startAt / 1000;
    // Until it plays, a stream only shows where it was opened: a report
    // then would take the saved place away.
    let played = false;
    let reached = opened;
    let last = -1;
    const report = () => {
      if (!played || reached === last) return;
      last = reached;
      const duration = !live && Number.isFinite(element.duration) ? Math.floor(element.duration * 1000) : known;
      void mediaApi.setPosition(id, reached, duration);
    };
    const moved = () => {
      // The next stream's first events reach this one's listeners.
      if (element.getAttribute("src") !== src) return;
      if (!element.paused && element.currentTime > 0) played = true;
      reached = opened + Math.floor(element.currentTime * 1000);
      setNow(reached);
      onReach(reached);
    };
    const timer = setInterval(() => !element.paused && report(), reportEvery);
    element.addEventListener("timeupdate", moved);
    element.addEventListener("pause", report);
    return () => {
      clearInterval(timer);
      element.removeEventListener("timeupdate", moved);
      element.removeEventListener("pause", report);
      report();
    };
  }, [src]);

  const seek = (ms: number) => {
    setDragged(null);
    setNow(ms);
    onReach(ms);
    setOpened(ms);
  };
  const Element = video ? "video" : "audio";
  const shown = dragged ?? now;
  return (
    <>
      <Element ref={ref} src={src} controls playsInline preload="metadata" aria-label={item.name} class="player-media"
        autoPlay={live && opened !== startAt}>
        {playback.subtitles.map((s, i) => (
          <track key={s.id} kind="subtitles" label={s.label} srclang={s.language || undefined} src={subtitleUrl(id, s.id)} default={i === 0} />
        ))}
      </Element>
      {live && known > 0 && (
        <div class="player-seek">
          <input type="range" min={0} max={known} step={1000} value={shown} aria-label={`Position in ${item.name}`}
            aria-valuetext={`${clock(shown)} of ${clock(known)}`}
            onInput={(e) => setDragged(Number(e.currentTarget.value))}
            onChange={(e) => seek(Number(e.currentTarget.value))} />
          <span aria-hidden="true">{clock(shown)} / {clock(known)}</span>
        </div>
      )}
    </>
  );
}

function streamAddress(base: string, audio: number | null, startMs: number): string {
  const query = new URLSearchParams();
  if (audio !== null) query.set("audio", String(audio));
  if (startMs > 0) query.set("start_ms", String(Math.floor(startMs)));
  const text = query.toString();
  return text ? `${base}?${text}` : base;
}

// "1:02:03" or "2:03".
function clock(ms: number): string {
  const total = Math.floor(ms / 1000);
  const [h, m, s] = [Math.floor(total / 3600), Math.floor((total % 3600) / 60), total % 60];
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
