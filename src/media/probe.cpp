/*
 * Finds out what a media file contains and caches the answer per blob, so that nodes with the same
 * content share one row. Probe asks the cache first, then reads images with ProbeImage or runs
 * ffprobe on video and audio, and stores the outcome even when nothing could be read.
 * ParseProbeOutput turns ffprobe's JSON into Metadata. The tag_invoke overloads define the JSON
 * that StoreMeta writes into the list columns, and TracksFrom, ChaptersFrom and TagsFrom read it
 * back, so the keys on both sides have to stay the same.
 */
#include <boost/json.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "db/time.h"
#include "media/child.h"
#include "media/media.h"

namespace tallowmere::media {
namespace json = boost::json;
namespace {

// The only container tags that are kept. They are in lower case because ReadFormat lowers a key
// before looking it up here.
constexpr std::array<std::string_view, 10> kFormatTags = {"album", "album_artist", "artist", "comment", "composer",
                                                          "date",  "disc",         "genre",  "title",   "track"};

std::string Lower(std::string_view text) {
  std::string out(text);
  // Going through unsigned char matters for bytes above 127, since tolower is undefined for
  // negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives null both for a missing key and for a value of another type, so callers need a single
// check.
const json::object* ObjectAt(const json::object& parent, std::string_view key) {
  const json::value* v = parent.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

std::string TextAt(const json::object& parent, std::string_view key) {
  const json::value* v = parent.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->get_string());
}

// ffprobe prints numbers as numbers; anything else counts as zero.
int64_t IntAt(const json::object& parent, std::string_view key) {
  const json::value* v = parent.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  // Values beyond the signed range are held at INT64_MAX instead of wrapping to a negative number.
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  // 9e18 lies just below the largest 64-bit integer, about 9.22e18, so the cast below stays
  // defined. Fractions are cut off.
  if (v->is_double() && std::isfinite(v->get_double()) && std::fabs(v->get_double()) < 9e18) {
    return static_cast<int64_t>(v->get_double());
  }
  return 0;
}

std::optional<double> ParseDouble(std::string_view text) {
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a number: "12abc" and "N/A" give nothing. from_chars also accepts "inf"
  // and "nan", which the last test turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

int64_t Milliseconds(std::string_view seconds) {
  std::optional<double> s = ParseDouble(seconds);
  // The limit leaves room for the factor of 1000, as 9e15 seconds become 9e18 milliseconds and
  // still fit. "1.5" gives 1500, and text that is no number gives 0.
  if (!s || std::fabs(*s) > 9e15) return 0;
  return static_cast<int64_t>(*s * 1000);
}

Track TrackOf(const json::object& stream, bool audio) {
  Track track;
  track.index = IntAt(stream, "index");
  track.codec = TextAt(stream, "codec_name");
  if (const json::object* tags = ObjectAt(stream, "tags")) {
    track.language = TextAt(*tags, "language");
    track.title = TextAt(*tags, "title");
  }
  if (audio) track.channels = IntAt(stream, "channels");
  // ffprobe writes its disposition flags as 0 or 1, unlike the boolean in this program's own JSON,
  // which TracksFrom reads.
  if (const json::object* d = ObjectAt(stream, "disposition")) track.is_default = IntAt(*d, "default") == 1;
  return track;
}

void ReadVideo(const json::object& stream, Metadata& meta) {
  const json::object* d = ObjectAt(stream, "disposition");
  // Cover art appears as a video stream. Skipping it keeps video_codec empty for a song with a
  // cover, which the test for sound-only files relies on.
  if (d != nullptr && IntAt(*d, "attached_pic") != 0) return;
  // The first real video stream describes the file; later ones are ignored.
  if (!meta.video_codec.empty()) return;
  meta.video_codec = TextAt(stream, "codec_name");
  meta.width = IntAt(stream, "width");
  meta.height = IntAt(stream, "height");
  const std::string rate = TextAt(stream, "r_frame_rate");
  // The rate is a fraction: "30000/1001" gives about 29.97. With "0/0" the denominator is rejected
  // and the rate stays unset.
  const size_t slash = rate.find('/');
  if (slash == std::string::npos) return;
  std::optional<double> num = ParseDouble(std::string_view(rate).substr(0, slash));
  std::optional<double> den = ParseDouble(std::string_view(rate).substr(slash + 1));
  if (num && den && *den > 0) meta.frame_rate = *num / *den;
}

void ReadFormat(const json::object& format, Metadata& meta) {
  const std::string names = TextAt(format, "format_name");
  // A format with several names, such as "mov,mp4,m4a", is stored as "mov". Without a comma, find
  // returns npos and the whole name is kept.
  meta.container = names.substr(0, names.find(','));
  meta.duration_ms = Milliseconds(TextAt(format, "duration"));
  const std::string rate = TextAt(format, "bit_rate");
  int64_t bitrate = 0;
  auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), bitrate);
  // ffprobe gives the bit rate as text. Where it is missing or not wholly a number, the field
  // keeps its former value.
  if (ec == std::errc() && end == rate.data() + rate.size()) meta.bitrate = bitrate;
  const json::object* tags = ObjectAt(format, "tags");
  if (tags == nullptr) return;
  for (const auto& [key, value] : *tags) {
    std::string lower = Lower(key);
    if (value.is_string() && std::ranges::find(kFormatTags, lower) != kFormatTags.end()) {
      // Keys that differ only in case fall together, and the later one wins.
      meta.tags[lower] = std::string(value.get_string());
    }
  }
}

json::value TracksJson(const std::vector<Track>& tracks) {
  // An empty list is stored as null, which TracksFrom turns back into an empty list because it is
  // not an array.
  return tracks.empty() ? json::value(nullptr) : json::value_from(tracks);
}

// A column that does not decode reads as null and leaves its field empty.
json::value Decode(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value(nullptr) : v;
}

// Reads the keys written by the tag_invoke for Track, which are not those of ffprobe: "codec"
// instead of "codec_name", and "default" as a boolean at the top level. Items that are not objects
// are skipped.
std::vector<Track> TracksFrom(const std::string& text) {
  std::vector<Track> out;
  const json::value v = Decode(text);
  if (!v.is_array()) return out;
  for (const json::value& item : v.get_array()) {
    const json::object* o = item.if_object();
    if (o == nullptr) continue;
    Track t;
    t.index = IntAt(*o, "index");
    t.codec = TextAt(*o, "codec");
    t.language = TextAt(*o, "language");
    t.title = TextAt(*o, "title");
    t.channels = IntAt(*o, "channels");
    const json::value* d = o->if_contains("default");
    t.is_default = d != nullptr && d->is_bool() && d->get_bool();
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Chapter> ChaptersFrom(const std::string& text) {
  std::vector<Chapter> out;
  const json::value v = Decode(text);
  if (!v.is_array()) return out;
  for (const json::value& item : v.get_array()) {
    if (const json::object* o = item.if_object()) {
      out.push_back({TextAt(*o, "title"), IntAt(*o, "start_ms"), IntAt(*o, "end_ms")});
    }
  }
  return out;
}

std::map<std::string, std::string> TagsFrom(const std::string& text) {
  std::map<std::string, std::string> out;
  const json::value v = Decode(text);
  if (!v.is_object()) return out;
  // Values that are not strings are dropped without affecting the others.
  for (const auto& [key, value] : v.get_object()) {
    if (value.is_string()) out[std::string(key)] = std::string(value.get_string());
  }
  return out;
}

// Lets an empty text be stored as a database null.
std::optional<std::string> NullIfEmpty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

void tag_invoke(json::value_from_tag, json::value& out, const Track& track) {
  json::object o;
  o["index"] = track.index;
  o["codec"] = track.codec;
  // Language, title and channels are left out when unknown, whereas "default" is written even when
  // false.
  if (!track.language.empty()) o["language"] = track.language;
  if (!track.title.empty()) o["title"] = track.title;
  if (track.channels != 0) o["channels"] = track.channels;
  o["default"] = track.is_default;
  out = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& out, const Chapter& chapter) {
  out = json::object{{"title", chapter.title}, {"start_ms", chapter.start_ms}, {"end_ms", chapter.end_ms}};
}

void tag_invoke(json::value_from_tag, json::value& out, const Metadata& m) {
  json::object o;
  o["kind"] = m.kind;
  // Empty text and zero mean unknown in Metadata, so such keys are left out. Only the kind and
  // probed_with are present in every case.
  auto text = [&o](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto number = [&o](std::string_view key, int64_t v) {
    if (v != 0) o[key] = v;
  };
  text("container", m.container);
  number("duration_ms", m.duration_ms);
  number("width", m.width);
  number("height", m.height);
  text("video_codec", m.video_codec);
  text("audio_codec", m.audio_codec);
  number("bitrate", m.bitrate);
  if (m.frame_rate != 0) o["frame_rate"] = m.frame_rate;
  if (!m.audio_tracks.empty()) o["audio_tracks"] = json::value_from(m.audio_tracks);
  if (!m.subtitle_tracks.empty()) o["subtitle_tracks"] = json::value_from(m.subtitle_tracks);
  if (!m.chapters.empty()) o["chapters"] = json::value_from(m.chapters);
  if (!m.tags.empty()) o["tags"] = json::value_from(m.tags);
  number("orientation", m.orientation);
  o["probed_with"] = m.probed_with;
  out = std::move(o);
}

std::string_view KindOf(std::string_view media_type) {
  if (media_type.starts_with("image/")) return "image";
  if (media_type.starts_with("video/")) return "video";
  // What the sniffer calls every Ogg file: mostly songs.
  if (media_type.starts_with("audio/") || media_type == kOggType) return "audio";
  return "other";
}

std::string_view KindOf(std::string_view media_type, const std::optional<Metadata>& meta) {
  // Only the Ogg type is refined by content, since it covers songs and films alike. Once a probe
  // has found a video codec the file is a video; other types are judged by their name alone.
  if (media_type == kOggType && meta && !meta->video_codec.empty()) return "video";
  return KindOf(media_type);
}

// The caller has to set meta.kind beforehand, because the end of this function corrects it. Text
// that is not a JSON object returns false with meta untouched. An empty object returns true, so
// success here does not mean that streams were found.
bool ParseProbeOutput(std::string_view text, Metadata& meta) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const json::object& root = v.get_object();
  if (const json::object* format = ObjectAt(root, "format")) ReadFormat(*format, meta);
  if (const json::value* streams = root.if_contains("streams"); streams != nullptr && streams->is_array()) {
    for (const json::value& item : streams->get_array()) {
      const json::object* stream = item.if_object();
      if (stream == nullptr) continue;
      const std::string type = TextAt(*stream, "codec_type");
      if (type == "audio") {
        // The file's audio codec is that of the first sound track to name one, while the list
        // below takes in all of them.
        if (meta.audio_codec.empty()) meta.audio_codec = TextAt(*stream, "codec_name");
        meta.audio_tracks.push_back(TrackOf(*stream, true));
      } else if (type == "video") {
        ReadVideo(*stream, meta);
      } else if (type == "subtitle") {
        meta.subtitle_tracks.push_back(TrackOf(*stream, false));
      }
    }
  }
  if (const json::value* chapters = root.if_contains("chapters"); chapters != nullptr && chapters->is_array()) {
    for (const json::value& item : chapters->get_array()) {
      const json::object* c = item.if_object();
      if (c == nullptr) continue;
      Chapter chapter{.start_ms = Milliseconds(TextAt(*c, "start_time")), .end_ms = Milliseconds(TextAt(*c, "end_time"))};
      if (const json::object* tags = ObjectAt(*c, "tags")) chapter.title = TextAt(*tags, "title");
      meta.chapters.push_back(std::move(chapter));
    }
  }
  // A file typed as video without a real video stream, such as an MP4 holding only sound or sound
  // with cover art, is treated as audio.
  if (meta.video_codec.empty() && meta.kind == "video") meta.kind = "audio";
  return true;
}

// There are three outcomes: an error if ffprobe could not be run, false if it ended badly or
// printed something unreadable, and true once meta has been filled. Probe needs the difference to
// decide which failures to remember.
Result<bool> Service::ProbeFFprobe(std::stop_token stop, const Input& input, Metadata& meta) {
  std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                   "-show_chapters"};
  for (std::string& arg : InputWhitelist(input.text)) args.push_back(std::move(arg));
  args.push_back(input.text);
  auto outcome = Run({.program = tools_.FFprobe,
                      .args = std::move(args),
                      .extra_env = input.environment,
                      .timeout = ProbeTimeout,
                      .stop = stop});
  if (!outcome) return Fail(outcome.error());
  // The exit status is tested first, so the output of a failed run never reaches meta.
  return outcome->Ok() && ParseProbeOutput(outcome->out, meta);
}

Result<Metadata> Service::Cached(std::string_view blob_id) {
  // The columns are read by number below, so a change to this list has to be made there as well.
  auto row = TRY(db_.QueryRow(
      "SELECT kind, container, duration_ms, width, height, video_codec, audio_codec, bitrate, frame_rate, "
      "audio_tracks, subtitle_tracks, chapters, tags, orientation, probed_with FROM media_metadata WHERE blob_id = ?",
      blob_id));
  Metadata m;
  m.kind = row.Text(0);
  m.container = row.Text(1);
  m.duration_ms = row.Int(2);
  m.width = row.Int(3);
  m.height = row.Int(4);
  m.video_codec = row.Text(5);
  m.audio_codec = row.Text(6);
  m.bitrate = row.Int(7);
  m.frame_rate = row.Double(8);
  m.audio_tracks = TracksFrom(row.Text(9));
  m.subtitle_tracks = TracksFrom(row.Text(10));
  m.chapters = ChaptersFrom(row.Text(11));
  m.tags = TagsFrom(row.Text(12));
  m.orientation = row.Int(13);
  m.probed_with = row.Text(14);
  return m;
}

Status Service::StoreMeta(std::string_view blob_id, const Metadata& m) {
  // Tags without entries become the JSON text "null", which TagsFrom reads as an empty map.
  const std::string tags = m.tags.empty() ? "null" : json::serialize(json::value_from(m.tags));
  // Probing the same blob again replaces its row. Values are bound by position, so the column
  // list, the placeholders and the arguments have to change together.
  TRY(db_.Exec(
      "INSERT INTO media_metadata (blob_id, kind, container, duration_ms, width, height, video_codec, audio_codec, "
      "bitrate, frame_rate, audio_tracks, subtitle_tracks, chapters, tags, orientation, probed_with, probed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (blob_id) DO UPDATE SET "
      "kind = excluded.kind, container = excluded.container, duration_ms = excluded.duration_ms, "
      "width = excluded.width, height = excluded.height, video_codec = excluded.video_codec, "
      "audio_codec = excluded.audio_codec, bitrate = excluded.bitrate, frame_rate = excluded.frame_rate, "
      "audio_tracks = excluded.audio_tracks, subtitle_tracks = excluded.subtitle_tracks, "
      "chapters = excluded.chapters, tags = excluded.tags, orientation = excluded.orientation, "
      "probed_with = excluded.probed_with, probed_at = excluded.probed_at",
      blob_id, m.kind, NullIfEmpty(m.container), m.duration_ms, m.width, m.height, NullIfEmpty(m.video_codec),
      NullIfEmpty(m.audio_codec), m.bitrate, m.frame_rate, json::serialize(TracksJson(m.audio_tracks)),
      json::serialize(TracksJson(m.subtitle_tracks)),
      json::serialize(m.chapters.empty() ? json::value(nullptr) : json::value_from(m.chapters)), tags,
      m.orientation, m.probed_with, db::Now()));
  return {};
}

Result<Metadata> Service::Probe(std::stop_token stop, const files::Node& node) {
  blobs::Access access = TRY(files_.BlobAccess(node.id));
  const std::string_view kind = KindOf(node.mime);
  const bool can_probe = !tools_.FFprobe.empty();
  // An error from the cache, including a missing row, just means that the file is probed.
  if (Result<Metadata> cached = Cached(access.blob.id)) {
    // "none" marks a row for which no reader got anything out of the content.
    const bool nothing_read = cached->probed_with == "none";
    const bool media = cached->kind == "video" || cached->kind == "audio";
    // A row is shared by every node of the content; one whose reader found
    // nothing under another node's type says nothing about this one.
    if (!nothing_read || ((!media || !can_probe) && cached->kind == kind)) return *cached;
    // What is left is an empty row for a video or audio file while ffprobe is available. It is
    // returned only if a failure was remembered for this blob. A row written while ffprobe was not
    // configured has no such mark, so the file is probed now.
    if (cached->kind == kind) {
      Result<files::Service::BlobPlace> place = files_.BlobLocation(access.blob.id);
      if (place && Failed(*place, "probe")) return *cached;
    }
  }
  // This is what gets stored if no reader succeeds: the kind taken from the type, and "none".
  Metadata meta{.kind = std::string(kind), .probed_with = "none"};
  bool unreadable = false;
  if (kind == "image") {
    if (Result<blobs::Opened> opened = access.open()) {
      ProbeImage(*opened->content, meta);
      (void)opened->content->Close();
    }
  } else if ((kind == "video" || kind == "audio") && can_probe) {
    if (Result<Input> input = FfInput(access)) {
      Result<bool> read = ProbeFFprobe(stop, *input, meta);
      // ffprobe has ended by now and no longer needs the input. Releasing it before the result is
      // looked at covers failed runs too.
      input->release();
      if (read && *read) {
        meta.probed_with = "ffprobe";
        // Only now is it known whether an Ogg file has a video stream.
        if (node.mime == kOggType) meta.kind = KindOf(node.mime, meta);
      }
      // ffprobe ran to its end and could not read the file.
      unreadable = read && !*read && !stop.stop_requested();
    }
  }
  // The row is stored before the failure is remembered, because later calls answer a remembered
  // failure from this row.
  TRY(StoreMeta(access.blob.id, meta));
  // A probe that was cancelled or could not be started says nothing about the file, so it is not
  // remembered and the next call tries again.
  if (unreadable) {
    if (Result<files::Service::BlobPlace> place = files_.BlobLocation(access.blob.id)) RememberFailure(*place, "probe");
  }
  return meta;
}

}  // namespace tallowmere::media
