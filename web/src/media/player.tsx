// Plays a video or song as the server decided: the file itself, or a live
// conversion. Subtitle sources become tracks, the place reached is saved
// every few seconds and on pause, and a later visit starts there again.
import { useEffect, useRef, useState } from "preact/hooks";
import { contentUrl, filesApi, type Node } from "../files/api";
import { mediaApi, subtitleUrl, type Playback } from "./api";

const reportEvery = 5000;

export function PlayerPage({ id }: { id: string }) {
  const [item, setItem] = useState<Node | null>(null);
  const [playback, setPlayback] = useState<Playback | null>(null);
  const [audio, setAudio] = useState<number | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    filesApi.get(id).then((a) => (a.ok ? setItem(a.body.node) : setError(a.message)));
    mediaApi.playback(id).then((a) => (a.ok ? setPlayback(a.body) : setError(a.message)));
  }, [id]);

  if (error) return <section class="card wide"><p role="alert">{error}</p></section>;
  if (!playback || !item) return <section class="card wide"><p>Loading…</p></section>;
  const { decision } = playback;
  const tracks = playback.metadata?.audio_tracks ?? [];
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
          <Player key={audio ?? -1} id={id} item={item} playback={playback} audio={audio} />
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

function Player({ id, item, playback, audio }: { id: string; item: Node; playback: Playback; audio: number | null }) {
  const ref = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const video = playback.decision.content_type.startsWith("video/");
  const src = audio === null ? playback.stream_url : `${playback.stream_url}?audio=${audio}`;
  const known = playback.metadata?.duration_ms ?? 0;

  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const start = playback.position && !playback.position.finished ? playback.position.position_ms / 1000 : 0;
    // A live conversion cannot seek; it starts at the beginning.
    if (start > 0 && playback.decision.seekable) element.currentTime = start;
    let last = -1;
    const report = () => {
      const at = Math.floor(element.currentTime * 1000);
      if (at === last || at <= 0) return;
      last = at;
      const duration = Number.isFinite(element.duration) ? Math.floor(element.duration * 1000) : known;
      void mediaApi.setPosition(id, at, duration);
    };
    const timer = setInterval(() => !element.paused && report(), reportEvery);
    element.addEventListener("pause", report);
    return () => {
      clearInterval(timer);
      element.removeEventListener("pause", report);
      report();
    };
  }, [src]);

  const Element = video ? "video" : "audio";
  return (
    <Element ref={ref} src={src} controls playsInline preload="metadata" aria-label={item.name} class="player-media">
      {playback.subtitles.map((s, i) => (
        <track key={s.id} kind="subtitles" label={s.label} srclang={s.language || undefined} src={subtitleUrl(id, s.id)} default={i === 0} />
      ))}
    </Element>
  );
}
