/*
 * Chooses how a browser can play a stored file, runs ffmpeg to deliver it when the file cannot be
 * sent as it is, and supplies subtitles as WebVTT. Decide compares the probed container and codecs
 * with the tables below; the mode and content type of its Decision then select the ffmpeg
 * arguments Stream runs with. Subtitles hands out "node:" and "track:" ids, and SubtitleVTT takes
 * them back, reading a sibling file itself and leaving an embedded track to ffmpeg. Both ffmpeg
 * paths get their input from FfInput and must run its release once the program has ended.
 */
#include <boost/json/object.hpp>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "kernel/text.h"
#include "media/child.h"
#include "media/media.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

// "matroska" is absent, so such a file plays directly only when BrowserContainer reports it as
// "webm".
constexpr std::array<std::string_view, 9> kBrowserContainers = {"mp4", "mov", "m4a",  "webm", "ogg",
                                                                 "mp3", "aac", "flac", "wav"};
// The empty entry stands for a file with no video codec recorded, so a sound-only file passes the
// same check.
constexpr std::array<std::string_view, 6> kBrowserVideo = {"h264", "hevc", "av1", "vp9", "vp8", ""};
constexpr std::array<std::string_view, 9> kBrowserAudio = {"aac",       "mp3",       "flac",      "opus", "vorbis",
                                                           "pcm_f32le", "pcm_s16le", "pcm_s24le", ""};
// What a WebM may hold besides nothing at all.
constexpr std::array<std::string_view, 4> kWebmVideo = {"vp8", "vp9", "av1", ""};
constexpr std::array<std::string_view, 3> kWebmAudio = {"opus", "vorbis", ""};
// Subtitles offers only tracks with these codecs; picture-based subtitles hold no text to write as
// WebVTT.
constexpr std::array<std::string_view, 6> kTextSubtitles = {"ass", "ssa", "text", "subrip", "webvtt", "mov_text"};
// 8 MiB, or 8,388,608 bytes. A longer subtitle file is cut there rather than refused.
constexpr size_t kMaxSubtitleBytes = size_t{8} << 20;

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::ranges::find(set, value) != set.end();
}

// The name without the extension that starts at its last "." after the last
// path separator.
std::string_view BaseName(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t sep = name.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "season.1/film" is returned whole, while
  // "season.1/film.mkv" gives "season.1/film".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  return name.substr(0, dot);
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// ffprobe names every WebM "matroska"; the media type, sniffed from the
// EBML document type, and WebM's own codecs tell one apart.
std::string_view BrowserContainer(const files::Node& node, const Metadata& m) {
  // All three conditions must hold: a file typed video/webm but holding h264 stays "matroska" and
  // is later remuxed.
  const bool webm_type = node.mime == "video/webm" || node.mime == "audio/webm";
  if (m.container == "matroska" && webm_type && In(kWebmVideo, m.video_codec) && In(kWebmAudio, m.audio_codec)) {
    return "webm";
  }
  // A view into `m`, which must outlive the result.
  return m.container;
}

// Not seekable, because the output is produced on the fly into a pipe; a player seeks by asking
// for a new stream with another start_ms. The kind stays empty until Decide fills it in.
Decision Remux(std::string reason, std::string_view content_type = "video/mp4") {
  return {.mode = "remux", .content_type = std::string(content_type), .reason = std::move(reason), .seekable = false};
}

// MP4 cannot hold VP8, so the WebM codecs go into WebM, with the sound as
// Opus.
Decision RemuxIntoWebm(const Metadata& m) {
  // A film without sound takes this branch too, as the empty codec is in the table.
  if (In(kWebmAudio, m.audio_codec)) {
    return Remux(m.container + " container is not playable in browsers; remuxing into WebM without re-encoding",
                 "video/webm");
  }
  return Remux(m.audio_codec + " audio is converted to Opus; video is passed through", "video/webm");
}

std::vector<std::string> StreamArgs(const std::string& input, int64_t audio_index, const Decision& decision,
                                    int64_t start_ms) {
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  // Before the input, so that ffmpeg seeks in it rather than decoding up to there.
  if (start_ms > 0) args.insert(args.end(), {"-ss", fmt::format("{}.{:03}", start_ms / 1000, start_ms % 1000)});
  // ffmpeg applies options to the next file named, so the whitelist has to come before "-i" to
  // govern the input.
  for (std::string& arg : InputWhitelist(input)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-i", input});
  if (decision.mode == "remux") {
    // The "?" makes the sound optional, so a silent film still streams. An explicit index counts
    // all streams of the input, not just the sound ones, and ffmpeg fails when it does not exist.
    const std::string audio = audio_index < 0 ? "0:a:0?" : fmt::format("0:{}", audio_index);
    args.insert(args.end(), {"-map", "0:v:0", "-map", audio, "-c:v", "copy"});
    if (decision.content_type == "video/webm") {
      args.insert(args.end(), {"-c:a", "libopus", "-b:a", "192k", "-f", "webm", "pipe:1"});
    } else {
      // A plain MP4 needs its index written back into the file at the end, which a pipe does not
      // allow; these flags put an empty header first and the index into each fragment.
      args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-movflags",
                               "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
    }
  } else {
    // "-vn" leaves out cover art, which ffmpeg treats as a video stream.
    args.insert(args.end(), {"-vn", "-c:a", "aac", "-b:a", "192k", "-movflags", "frag_keyframe+empty_moov", "-f",
                             "mp4", "pipe:1"});
  }
  return args;
}

// Passes at most `limit` bytes on and drops the rest.
class CappedCollector final : public Writer {
 public:
  explicit CappedCollector(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    data_.append(data.substr(0, limit_ - std::min(limit_, data_.size())));
    return {};
  }
  std::string data_;

 private:
  size_t limit_;
};

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Decision& d) {
  boost::json::object o;
  o["mode"] = d.mode;
  o["content_type"] = d.content_type;
  if (!d.reason.empty()) o["reason"] = d.reason;
  o["seekable"] = d.seekable;
  o["kind"] = d.kind;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const SubtitleSource& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["label"] = s.label;
  if (!s.language.empty()) o["language"] = s.language;
  out = std::move(o);
}

// Compares lower-cased names: "Film.mkv" with "Film.EN.srt" gives ".en", and with "Film.srt" an
// empty string, which is a match, unlike nullopt.
std::optional<std::string> SubtitleSuffix(std::string_view video_name, std::string_view sibling_name) {
  const std::string name = AsciiLower(sibling_name);
  if (!name.ends_with(".srt") && !name.ends_with(".vtt")) return std::nullopt;
  const std::string video_base = AsciiLower(BaseName(video_name));
  const std::string_view base = BaseName(name);
  if (!base.starts_with(video_base)) return std::nullopt;
  const std::string_view rest = base.substr(video_base.size());
  // "Episode 10.en.srt" is not a subtitle of "Episode 1.mkv".
  if (!rest.empty() && std::string_view(". -_").find(rest.front()) == std::string_view::npos) return std::nullopt;
  // Copied, because `rest` points into the local `name`.
  return std::string(rest);
}

std::optional<int64_t> TrackIndex(std::string_view source_id) {
  if (!source_id.starts_with("track:")) return std::nullopt;
  const std::string_view digits = source_id.substr(6);
  // from_chars takes a sign, which no stream index has.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t index = 0;
  auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Rejects trailing characters, as in "track:3x", and numbers too large for int64_t.
  if (failure != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return index;
}

// Splits the text into blocks at blank lines and rewrites each one: "1", "00:00:01,500 -->
// 00:00:02,000", "Hi" loses its counter and gets "00:00:01.500 --> 00:00:02.000". Empty input
// gives just the WEBVTT header.
std::string SRTToVTT(std::string_view raw) {
  // A byte order mark left in place would stick to the first counter, which would then not be
  // recognised as a number.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Without this, the blank line in a CRLF file would be "\r\n\r\n" and the search for "\n\n"
    // would miss it. A lone CR is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  constexpr std::string_view kBlank = " \t\r\n";
  std::string out = "WEBVTT\n\n";
  size_t start = 0;
  // `start` may equal the size when the text ends in a blank line, giving one empty block that is
  // skipped. After the last block it is size + 2, which ends the loop before substr could throw.
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view block = Trim(std::string_view(text).substr(start, end - start), kBlank);
    start = end + 2;
    if (block.empty()) continue;
    std::vector<std::string> lines;
    for (size_t from = 0;;) {
      const size_t nl = block.find('\n', from);
      lines.emplace_back(block.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    // The size check keeps a block that is only a number, and leaves at least one line for the
    // front() calls that follow.
    if (lines.size() > 1 && IsDecimal(Trim(lines.front(), kBlank))) lines.erase(lines.begin());
    // Only the timing line is changed, so commas in the spoken text survive.
    if (lines.front().find("-->") != std::string::npos) std::ranges::replace(lines.front(), ',', '.');
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += lines[i];
    }
    out += "\n\n";
  }
  return out;
}

// The first matching case wins, and "download" is the fallback. With ffmpeg present, Matroska
// holding h264 and aac fails only the container test and ends as a remux into MP4; the same file
// without ffmpeg is a download.
Decision Service::Decide(const files::Node& node, const std::optional<Metadata>& meta) const {
  const std::string kind(KindOf(node.mime, meta));
  const bool ffmpeg = !tools_.FFmpeg.empty();
  Decision d{.mode = "download", .content_type = node.mime, .seekable = true, .kind = kind};
  // Gives each changed decision the node's kind, and the stored media type where none was set, as
  // for "direct".
  auto with = [&](Decision changed) {
    changed.kind = kind;
    if (changed.content_type.empty()) changed.content_type = node.mime;
    return changed;
  };
  if (kind != "video" && kind != "audio") {
    d.reason = "not a media file";
    return d;
  }
  // Without ffprobe's result the codecs are unknown, so the stored media type alone decides.
  if (!meta || meta->probed_with != "ffprobe") {
    if (node.mime.ends_with("x-matroska") || node.mime.ends_with("avi")) {
      if (ffmpeg) return with(Remux("container not playable in browsers"));
      d.reason = "container not playable in browsers and FFmpeg is not installed";
      return d;
    }
    return with({.mode = "direct"});
  }
  const Metadata& m = *meta;
  const bool video_ok = In(kBrowserVideo, m.video_codec);
  const bool audio_ok = In(kBrowserAudio, m.audio_codec);
  if (In(kBrowserContainers, BrowserContainer(node, m)) && video_ok && audio_ok) return with({.mode = "direct"});
  if (!ffmpeg) {
    d.reason = fmt::format("{}/{}/{} needs conversion and FFmpeg is not installed", m.container, m.video_codec,
                           m.audio_codec);
    return d;
  }
  // Also catches a file of kind "video" in which no video codec was found. Past this point the
  // video codec is never empty.
  if (kind == "audio" || m.video_codec.empty()) {
    return with({.mode = "transcode_audio",
                 .content_type = "audio/mp4",
                 .reason = m.audio_codec + " is not playable in browsers",
                 .seekable = false});
  }
  // Video is only ever copied, never re-encoded, so a codec browsers lack leaves just the
  // download.
  if (!video_ok) {
    d.reason = fmt::format("{} video needs transcoding, which is not enabled on this server", m.video_codec);
    return d;
  }
  // Takes vp8, vp9 and av1; h264 and hevc go on to MP4 below.
  if (In(kWebmVideo, m.video_codec)) return with(RemuxIntoWebm(m));
  return with(Remux(audio_ok ? m.container + " container is not playable in browsers; remuxing without re-encoding"
                             : m.audio_codec + " audio is converted to AAC; video is passed through"));
}

Status Service::Stream(std::stop_token stop, Writer& out, const files::Node& node, int64_t audio_index,
                       const Decision& decision, int64_t start_ms) {
  if (tools_.FFmpeg.empty()) return Fail(ErrNoFFmpeg);
  blobs::Access access = TRY(files_.BlobAccess(node.id));
  Input input = TRY(FfInput(access));
  // Runs the input's release on every return from here on. Being declared before the slot, it is
  // destroyed after it, and by then Run has returned.
  struct Release {
    Input& input;
    ~Release() { input.release(); }
  } release{input};
  if (decision.mode != "remux" && decision.mode != "transcode_audio") return Fail(ErrNotPlayable);
  // Fails at once when all stream slots are taken. The slot is held for the whole run, which has
  // no time limit because it lasts as long as the client keeps reading.
  Slot slot = TRY(AcquireStream());
  // A paused player leaves ffmpeg blocked on the pipe, slot and all, until
  // the response's idle limit cuts it.
  auto run = Run({.program = tools_.FFmpeg,
                  .args = StreamArgs(input.text, audio_index, decision, start_ms),
                  .extra_env = input.environment,
                  .timeout = kNoTimeout,
                  .stop = stop,
                  .out = &out});
  // Has to come before the checks on `run`: a client that left also cuts ffmpeg short, and that
  // would otherwise be reported as a failure.
  if (stop.stop_requested()) return {};
  if (!run) return Fail(run.error().Wrap("media: ffmpeg"));
  if (!run->Ok()) {
    return Fail(Error::Msg(
        fmt::format("media: ffmpeg: exit status {}: {}", run->exit_status, TrimAsciiSpace(run->err))));
  }
  return {};
}

std::vector<SubtitleSource> Service::Subtitles(const files::Node& video, const std::vector<files::Node>& siblings,
                                               const std::optional<Metadata>& meta) const {
  std::vector<SubtitleSource> out;
  for (const files::Node& sibling : siblings) {
    if (sibling.kind != "file") continue;
    const std::optional<std::string> rest = SubtitleSuffix(video.name, sibling.name);
    if (!rest) continue;
    // "Film.en.srt" leaves ".en", trimmed to "en" and labelled "EN (file)"; "Film.srt" leaves
    // nothing and becomes "Subtitles (file)" with no language.
    const std::string suffix(Trim(*rest, ". -_"));
    out.push_back({.id = "node:" + sibling.id,
                   .label = (suffix.empty() ? std::string("Subtitles") : Upper(suffix)) + " (file)",
                   .language = suffix});
  }
  // Embedded tracks need ffmpeg to extract them, so they are not offered without it; sibling files
  // are.
  if (!meta || tools_.FFmpeg.empty()) return out;
  for (const Track& track : meta->subtitle_tracks) {
    if (!In(kTextSubtitles, track.codec)) continue;
    std::string label = !track.title.empty()      ? track.title
                        : !track.language.empty() ? Upper(track.language)
                                                  : fmt::format("Track {}", track.index);
    // The id carries the stream index, which SubtitleVTT parses with TrackIndex and passes to
    // ffmpeg's "-map".
    out.push_back({.id = fmt::format("track:{}", track.index),
                   .label = std::move(label) + " (embedded)",
                   .language = track.language});
  }
  return out;
}

Status Service::SubtitleVTT(std::stop_token stop, const files::Node& video, std::string_view source_id,
                            const std::optional<files::Node>& sibling, Writer& out) {
  // The id after "node:" is not compared with the sibling, so the caller must pass the node it
  // names. Without a sibling the request falls through to ErrSubtitles.
  if (source_id.starts_with("node:") && sibling) {
    files::OpenedContent opened = TRY(files_.OpenContent(sibling->id));
    std::string raw(std::min<int64_t>(opened.content->Size(), kMaxSubtitleBytes), '\0');
    Result<size_t> read = opened.content->ReadAt(0, raw);
    (void)opened.content->Close();
    if (!read) return Fail(read.error());
    // Cuts the buffer to the bytes actually read, so no zero padding reaches the text.
    raw.resize(*read);
    // Served as UTF-8: a Latin-1 file shows its letters as U+FFFD rather
    // than as bytes the browser may refuse.
    const std::string text = ToValidUTF8(raw);
    return out.Write(AsciiLower(sibling->name).ends_with(".vtt") ? text : SRTToVTT(text));
  }
  if (!source_id.starts_with("track:")) return Fail(ErrSubtitles);
  if (tools_.FFmpeg.empty()) return Fail(ErrNoFFmpeg);
  const std::optional<int64_t> index = TrackIndex(source_id);
  if (!index) return Fail(ErrSubtitles);
  blobs::Access access = TRY(files_.BlobAccess(video.id));
  Input input = TRY(FfInput(access));
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  for (std::string& arg : InputWhitelist(input.text)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-i", input.text, "-map", fmt::format("0:{}", *index), "-f", "webvtt", "pipe:1"});
  auto run = Run({.program = tools_.FFmpeg,
                  .args = std::move(args),
                  .extra_env = input.environment,
                  .timeout = SubtitleTimeout,
                  .stop = stop,
                  .out = &out});
  // Comes before the result is examined, so a failed run releases the input as well.
  input.release();
  if (!run) return Fail(Error::Wrapped(fmt::format("{}: {}", ErrSubtitles.text, run.error().Message()), ErrSubtitles));
  if (!run->Ok()) {
    return Fail(Error::Wrapped(fmt::format("{}: exit status {}", ErrSubtitles.text, run->exit_status), ErrSubtitles));
  }
  return {};
}

}  // namespace tallowmere::media
