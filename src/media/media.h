// The media service: outside tools found once, worker slots shared by every
// request and stream slots of their own, probing with a per-blob cache, and thumbnails.
//
//   media::Tools tools = media::FindTools(cfg.media.ffmpeg_path, cfg.media.ffprobe_path);
//   tools.Soffice = media::FindSoffice(cfg.media.soffice_path);
//   auto media = media::Service::New(pool, store, files, tools, cfg.media.workers, cfg.media.streams);
//   Result<std::string> jpeg = media->Thumbnail(stop, node, 320);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "blobs/blobs.h"
#include "db/db.h"
#include "files/files.h"
#include "kernel/error.h"
#include "keys/keys.h"
#include "log/log.h"

namespace tallowmere::media {

inline const ErrorKind ErrNoThumbnail{"media: no thumbnail can be made for this file"};
inline const ErrorKind ErrNoEncryptedAccess{"media: encrypted blob access is not available"};
inline const ErrorKind ErrRequestEnded{"media: request ended"};
inline const ErrorKind ErrTooManyStreams{"media: every stream slot is taken"};
inline const ErrorKind ErrBusy{"media: too many thumbnails and previews are waiting"};
inline const ErrorKind ErrNoFFmpeg{"media: ffmpeg is not installed on this server"};
inline const ErrorKind ErrNotPlayable{"media: this file cannot be played in a browser"};
inline const ErrorKind ErrSubtitles{"media: subtitles could not be converted"};
inline const ErrorKind ErrNotOffice{"media: not an office document"};
inline const ErrorKind ErrNoSoffice{"media: document preview needs LibreOffice on the server"};

struct Tools {
  std::string FFmpeg{};
  std::string FFprobe{};
  std::string Soffice{};
};

// A configured path is kept as it is; an empty one is searched for on PATH.
Tools FindTools(std::string_view ffmpeg_path, std::string_view ffprobe_path);
// The configured path when it exists, else a search; empty when not found.
std::string FindSoffice(std::string_view soffice_path);
// Absolute PATH entries only, executable regular files only; "" when none.
std::string LookPath(std::string_view name);

struct Track {
  int64_t index = 0;
  std::string codec{};
  std::string language{};
  std::string title{};
  int64_t channels = 0;
  bool is_default = false;
};

struct Chapter {
  std::string title{};
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct Metadata {
  std::string kind{};
  std::string container{};
  int64_t duration_ms = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string video_codec{};
  std::string audio_codec{};
  int64_t bitrate = 0;
  double frame_rate = 0;
  std::vector<Track> audio_tracks{};
  std::vector<Track> subtitle_tracks{};
  std::vector<Chapter> chapters{};
  std::map<std::string, std::string> tags{};
  int64_t orientation = 0;
  std::string probed_with{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Track& track);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Chapter& chapter);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Metadata& meta);

// "image", "video", "audio" or "other" by the stored media type.
std::string_view KindOf(std::string_view media_type);
// The same, but an Ogg file ("application/ogg") with a film in it is "video".
std::string_view KindOf(std::string_view media_type, const std::optional<Metadata>& meta);
inline constexpr std::string_view kOggType = "application/ogg";

// Fills `meta` from ffprobe's JSON; false when the text does not decode.
bool ParseProbeOutput(std::string_view json, Metadata& meta);

// The folder "thumbs" of a volume and the names of a content's thumbnails.
std::filesystem::path ThumbnailPath(const std::filesystem::path& volume_root, std::string_view sha256, int size);
// Removes every cached thumbnail of a content, and the failures remembered
// for it; missing files are fine.
void RemoveThumbnails(const std::filesystem::path& volume_root, std::string_view sha256);
// What the tools are, as far as whether they can read a file goes: their
// paths, sizes and times, the server's own and the image library's version.
std::string ToolsStamp(const Tools& tools);
// Where the failures of a content are remembered.
std::filesystem::path FailurePath(const std::filesystem::path& volume_root, std::string_view sha256);

// How a browser can play a file: "direct", "remux", "transcode_audio" or
// "download".
struct Decision {
  std::string mode{};
  std::string content_type{};
  std::string reason{};
  bool seekable = true;
  std::string kind{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Decision& decision);

// A subtitle file beside a video ("node:<id>") or a text track inside it
// ("track:<index>").
struct SubtitleSource {
  std::string id{};
  std::string label{};
  std::string language{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const SubtitleSource& source);

// The lower-cased rest of a subtitle file's base name after the video's,
// when the sibling is a ".srt" or ".vtt" named for that video: the rest is
// empty or starts with ".", " ", "-" or "_". Not trimmed.
std::optional<std::string> SubtitleSuffix(std::string_view video_name, std::string_view sibling_name);
// The index of a "track:<decimal>" source; none for anything else.
std::optional<int64_t> TrackIndex(std::string_view source_id);
std::string SRTToVTT(std::string_view text);

// A resume position of one user in one file.
struct Position {
  std::string node_id{};
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool finished = false;
  std::string updated_at{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Position& position);

// The extension (".docx") a file is converted under, or "" when it has no
// document preview.
std::string DocumentExt(std::string_view name, std::string_view media_type);
// The cached PDF of a content; "<sha>.pdf.sealed" holds an encrypted one.
std::filesystem::path PreviewPath(const std::filesystem::path& volume_root, std::string_view sha256, bool sealed);
// Removes a content's cached previews; missing files are fine.
void RemovePreviews(const std::filesystem::path& volume_root, std::string_view sha256);

class BlobServer;

// A derived file in a volume's cache; `sealed` when it is encrypted.
struct CacheFile {
  std::filesystem::path path{};
  bool sealed = false;
};

// What ffmpeg or ffprobe reads: a file path or the feed's address, the
// environment entries that let the tool in, and the release the caller
// runs once the program has ended.
struct Input {
  std::string text{};
  std::vector<std::string> environment{};
  std::function<void()> release{};
};

class Service {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int64_t kDefaultStreams = 4;
  static constexpr int64_t kWaitersPerSlot = 16;
  static std::unique_ptr<Service> New(db::Pool& db, blobs::Store& store, files::Service& files, Tools tools,
                                      int64_t workers, int64_t streams = kDefaultStreams);
  Service(db::Pool& db, blobs::Store& store, files::Service& files, Tools tools, int64_t workers, int64_t streams);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::chrono::milliseconds ProbeTimeout{30'000};

  const Tools& tools() const { return tools_; }
  void SetClock(Clock clock) { now_ = std::move(clock); }
  std::chrono::system_clock::time_point Now() const { return now_(); }
  // Thumbnails of encrypted blobs are sealed under this ring.
  void SetRing(const keys::Ring* ring) { ring_ = ring; }
  void SetLogger(log::Logger logger) { logger_ = std::move(logger); }

  // One worker slot, given back when the guard goes.
  class Slot {
   public:
    explicit Slot(Service* owner, bool stream) : owner_(owner), stream_(stream) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), stream_(other.stream_) {}
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    Service* owner_;
    bool stream_;
  };
  // A slot of the short jobs (thumbnails, posters, previews); ErrRequestEnded
  // when the stop token fires first. Each waiter holds a request thread, so
  // at most QueueBound() wait; one more is refused at once with ErrBusy.
  Result<Slot> AcquireSlot(std::stop_token stop);
  int64_t Slots() const { return slots_; }
  int64_t QueueBound() const { return slots_ * kWaitersPerSlot; }
  int64_t Waiting();
  // A slot of the streams, which never wait: ErrTooManyStreams when all are
  // taken.
  Result<Slot> AcquireStream();
  int64_t StreamSlots() const { return stream_slots_; }
  int64_t OpenStreams();
  // A stream whose client has read nothing for this long is ended.
  std::chrono::milliseconds StreamIdleLimit{std::chrono::minutes(5)};

  Result<Input> FfInput(const blobs::Access& access);

  Result<Metadata> Probe(std::stop_token stop, const files::Node& node);
  // The JPEG of the node's content at the nearest allowed size: a path to
  // serve, decrypted into memory first when `sealed` says so.
  using Thumb = CacheFile;
  Result<Thumb> Thumbnail(std::stop_token stop, const files::Node& node, int size);
  // Where Thumbnail keeps the content's thumbnail, made or not yet; none
  // where only Thumbnail can tell (sealed content without the key ring).
  std::optional<Thumb> CachedThumbnail(const files::Service::BlobPlace& place, int size) const;
  // The plain JPEG bytes of a thumbnail Thumbnail returned.
  Result<std::string> ReadThumbnail(const Thumb& thumb);

  Decision Decide(const files::Node& node, const std::optional<Metadata>& meta) const;
  // The remux or audio conversion into `out`; a client that leaves ends it
  // without an error. A negative audio index takes the first sound stream.
  // It starts `start_ms` into the file, where the player seeks or resumes.
  Status Stream(std::stop_token stop, Writer& out, const files::Node& node, int64_t audio_index,
                const Decision& decision, int64_t start_ms = 0);
  // The siblings are the caller's to choose: only those it may play.
  std::vector<SubtitleSource> Subtitles(const files::Node& video, const std::vector<files::Node>& siblings,
                                        const std::optional<Metadata>& meta) const;
  // WebVTT of a source; a "node:" source needs the sibling it names.
  Status SubtitleVTT(std::stop_token stop, const files::Node& video, std::string_view source_id,
                     const std::optional<files::Node>& sibling, Writer& out);
  std::chrono::milliseconds SubtitleTimeout{120'000};

  // The PDF preview of an office document, made once per content.
  using Preview = CacheFile;
  Result<Preview> DocumentPDF(std::stop_token stop, const files::Node& node);
  // The plain bytes of a preview DocumentPDF returned.
  Result<std::string> ReadPreview(const Preview& preview);
  std::chrono::milliseconds ConversionTimeout{120'000};
  // Removes the work folders of conversions that no process holds any more.
  void RemoveStaleWorkFolders();

  Status SetPosition(std::string_view user_id, std::string_view node_id, int64_t position_ms, int64_t duration_ms);
  Result<std::optional<Position>> GetPosition(std::string_view user_id, std::string_view node_id);
  Result<std::vector<Position>> ContinueWatching(std::string_view user_id, int limit);

  // Whether making `what` ("thumbnail", "probe") of the content failed under
  // the present tools, and noting that it did.
  bool Failed(const files::Service::BlobPlace& place, std::string_view what);
  void RememberFailure(const files::Service::BlobPlace& place, std::string_view what);

  // Internal steps, public for their tests.
  Result<Metadata> Cached(std::string_view blob_id);
  Status StoreMeta(std::string_view blob_id, const Metadata& meta);
  void ProbeImage(blobs::Content& reader, Metadata& meta);
  // Whether ffprobe read the input; an error when it could not run to its
  // end (its time limit, cancellation).
  Result<bool> ProbeFFprobe(std::stop_token stop, const Input& input, Metadata& meta);
  // The poster's JPEG bytes.
  Result<std::string> VideoThumb(std::stop_token stop, const Input& input, int size,
                                 const std::optional<Metadata>& meta);

 private:
  // The JPEG of an image or a video's poster, not yet sealed.
  Result<std::string> MakeThumbnail(std::stop_token stop, const files::Node& node, const blobs::Access& access,
                                    int size);
  // A cache file's plain bytes; `missing` when it is gone.
  Result<std::string> ReadCache(const CacheFile& file, std::string_view purpose, const ErrorKind& missing);

  db::Pool& db_;
  blobs::Store& store_;
  files::Service& files_;
  const Tools tools_;
  const int64_t slots_;
  std::mutex slot_mu_;
  std::condition_variable_any slot_cv_;
  int64_t free_slots_;
  int64_t waiting_ = 0;
  const int64_t stream_slots_;
  int64_t open_streams_ = 0;
  Clock now_;
  const keys::Ring* ring_ = nullptr;
  log::Logger logger_;
  std::unique_ptr<BlobServer> blobs_;
};

// The ffprobe and ffmpeg arguments that keep a file from making the tool
// read anything but the input: `input` is a path or a loopback address.
std::vector<std::string> InputWhitelist(std::string_view input);

}  // namespace tallowmere::media
