// Thumbnails, document previews, playback, streams, subtitles and resume
// positions. Every handler but the two of positions also serves a share
// link's visitors: the addresses it answers with follow LinkFromContext.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/object.hpp>
#include <charconv>
#include <cstring>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/files.h"
#include "http/blocking.h"
#include "http/serve_content.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "media/media.h"

namespace tallowmere::httpapi {
namespace {

using namespace std::chrono_literals;

// Bounds the positions read, not the items answered: HandleContinueWatching drops entries whose
// node the user can no longer get, so the list may be shorter.
constexpr int kContinueWatchingLimit = 50;
constexpr std::string_view kBusyRetrySeconds = "5";

// MediaError looks its error up here; one without a row goes on to FileError. A new media error
// therefore needs a row to get its own status and text.
constexpr std::array<ErrorRow, 8> kMediaErrors = {{
    {&media::ErrNoThumbnail, 404, "no_thumbnail", "No preview is available for this file."},
    {&media::ErrNoFFmpeg, 501, "ffmpeg_missing", "This server cannot convert media because FFmpeg is not installed."},
    {&media::ErrNotPlayable, 415, "unsupported_media", "This file cannot be played in a browser. Download it instead."},
    {&media::ErrSubtitles, 422, "bad_subtitles", "The subtitles could not be converted."},
    {&media::ErrNoSoffice, 501, "converter_missing",
     "This server cannot preview office documents because LibreOffice is not installed. Download the file instead."},
    {&media::ErrNotOffice, 415, "not_document", "No document preview is available for this file. Download it instead."},
    {&media::ErrTooManyStreams, 503, "too_many_streams",
     "Too many videos and songs are playing from this server right now. Try again when one of them ends."},
    {&media::ErrBusy, 503, "busy", "The server is busy making previews. Try again in a moment."},
}};

struct PositionRequest {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(PositionRequest, (), (position_ms, duration_ms))

// A cached file, read with pread and sent without copying where it can be.
class CachedFile final : public ReaderAt, public std::enable_shared_from_this<CachedFile> {
 public:
  // Returns null when the path cannot be opened or is not a regular file, which callers take as
  // "not in the cache". The object must live in a shared_ptr, because KeepsDescriptorOpen calls
  // shared_from_this; hence the private constructor.
  static std::shared_ptr<CachedFile> Open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return nullptr;
    // The check asks the open descriptor and not the path, so size, time and bytes belong to one
    // file even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<CachedFile>(new CachedFile(fd, st));
  }
  ~CachedFile() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  // Reads until the buffer is full or the file ends, so a short count means end of file. pread
  // takes its own offset and leaves the descriptor's position alone, so reads of different ranges
  // do not disturb each other.
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, offset + static_cast<int64_t>(done));
      // A signal interrupted the call before it read anything: the same range is asked for again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Msg(std::string("media: read cache: ") + std::strerror(errno)));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  int FileDescriptor() const override { return fd_; }
  // The transport sends the file after the handler returned: it holds this
  // instead of a copy of the descriptor, which costs two system calls.
  std::shared_ptr<const void> KeepsDescriptorOpen() const override { return shared_from_this(); }
  std::chrono::system_clock::time_point ModTime() const { return modtime_; }
  // A cache file is written once and replaced whole, so its size and time
  // tell its versions apart, as a file server's validator does.
  const std::string& ETag() const { return etag_; }

 private:
  // The tag joins size and modification time in nanoseconds, both in hexadecimal: 4,096 bytes
  // changed at 1 second and 5 nanoseconds give "1000-3b9aca05". The nanoseconds tell apart two
  // versions of equal size written within one second, which modtime_, kept in whole seconds,
  // cannot.
  CachedFile(int fd, const struct stat& st)
      : fd_(fd),
        size_(st.st_size),
        modtime_(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec)),
        etag_(fmt::format(FMT_COMPILE("\"{:x}-{:x}\""), st.st_size,
                          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec)) {}
  int fd_;
  int64_t size_;
  std::chrono::system_clock::time_point modtime_;
  std::string etag_;
};

// A live stream sends each piece as ffmpeg writes it: the response head and
// the stream's header must not wait in the transport's buffers until the
// first whole fragment follows them.
class FlushingWriter final : public Writer {
 public:
  explicit FlushingWriter(http::ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) override {
    // A failed write returns here without a flush, and the error reaches whoever produces the
    // stream, so that it can stop.
    TRY(w_.Write(data));
    return w_.Flush();
  }

 private:
  http::ResponseWriter& w_;
};

// Decrypted bytes of a sealed cache file.
class PlainBytes final : public ReaderAt {
 public:
  explicit PlainBytes(std::string data) : data_(std::move(data)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    // This check must come before the subtraction, which is unsigned and would wrap to a huge
    // count for an offset past the end. With 10 bytes held, offset 8 and a buffer of 4, two bytes
    // are copied.
    if (offset >= Size()) return size_t{0};
    const size_t n = std::min(buffer.size(), data_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

// Previews are private to the one who asked, so shared caches may not keep them, while the browser
// may for a day (86,400 seconds). The sandbox policy keeps a preview opened as a page of its own
// from running scripts or loading anything.
void SetCachedHeaders(http::ResponseWriter& w, std::string_view type) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", std::string(type));
  h.Set("Cache-Control", "private, max-age=86400");
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
}

// "/api/v1", or the share link's own prefix on a public link route.
std::string AddressBase(const http::Request& req) {
  if (LinkFromContext(req) != nullptr) return "/api/v1/public/links/" + std::string(req.PathValue("token"));
  return "/api/v1";
}

std::string ContentAddress(const http::Request& req, std::string_view node_id) {
  return AddressBase(req) + "/content/" + std::string(node_id) + "?mode=stream";
}

// These two modes need a stream made by ffmpeg; for the others the stored file is sent as it is
// from its content address. HandlePlayback and HandleMediaStream both ask here, so the address
// handed out and the route behind it agree.
bool Streamed(const media::Decision& decision) {
  return decision.mode == "remux" || decision.mode == "transcode_audio";
}

// Gives nothing for a missing or empty value, a negative one, one too large for 64 bits, or one
// with anything after the digits: "12x" parses as 12 but stops before the "x" and is refused.
std::optional<int64_t> NonNegativeQuery(const http::Request& req, std::string_view name) {
  const std::string text = req.Query(name).value_or("");
  int64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The stream index of the sound asked for, -1 for the first; none, with
// the request answered, when it names no sound track of the file.
std::optional<int64_t> AudioIndex(const http::Request& req, http::ResponseWriter& w, const media::Metadata& meta) {
  if (req.Query("audio").value_or("").empty()) return -1;
  const std::optional<int64_t> index = NonNegativeQuery(req, "audio");
  std::vector<std::string> valid;
  for (const media::Track& track : meta.audio_tracks) {
    // Compared is the track's own stream index, not its place in the list. An unreadable number
    // leaves `index` empty, which equals no track, so the loop runs on and gathers the choices for
    // the error text.
    if (index == track.index) return index;
    valid.push_back(std::to_string(track.index));
  }
  // Unprobed, the tracks are unknown: ffmpeg judges the index.
  if (index && meta.probed_with != "ffprobe") return index;
  WriteProblem(w, 400, "bad_request",
               valid.empty() ? "This file has no sound track to choose."
                             : fmt::format("audio must be the index of one of the sound tracks: {}.",
                                           fmt::join(valid, ", ")));
  // Nothing returned means that the answer is already written, so the caller must just return. The
  // first track is -1, which is a value and not a refusal.
  return std::nullopt;
}

}  // namespace

Status Server::MediaRoutes() {
  // These handlers may wait for the database, for a conversion or for a whole stream, so Blocking
  // takes them off the event loop, where they would hold up other connections.
  auto authenticated = [this](Endpoint endpoint) { return http::Blocking(Authenticated(Bind(endpoint))); };
  // A cached thumbnail is served on the event loop; making one leaves it.
  TRY(mux_.Handle("GET /api/v1/media/{id}/thumbnail", Authenticated(Bind(&Server::HandleThumbnail))));
  TRY(mux_.Handle("GET /api/v1/media/{id}/document", authenticated(&Server::HandleDocument)));
  TRY(mux_.Handle("GET /api/v1/media/{id}/playback", authenticated(&Server::HandlePlayback)));
  TRY(mux_.Handle("GET /api/v1/media/{id}/stream", authenticated(&Server::HandleMediaStream)));
  TRY(mux_.Handle("GET /api/v1/media/{id}/subtitles", authenticated(&Server::HandleSubtitles)));
  TRY(mux_.Handle("PUT /api/v1/media/{id}/position", authenticated(&Server::HandlePositionSet)));
  TRY(mux_.Handle("GET /api/v1/media/continue-watching", authenticated(&Server::HandleContinueWatching)));
  return {};
}

void Server::MediaError(http::ResponseWriter& w, const Error& error) const {
  // A client that gave up while it waited for a slot: nothing went wrong.
  if (error.Is(media::ErrRequestEnded)) {
    deps_.logger->Debug("media request ended while it waited", {{"err", error}});
    return WriteProblem(w, 503, "request_ended", "The request ended before its turn came.");
  }
  if (error.Is(media::ErrTooManyStreams) || error.Is(media::ErrBusy)) {
    // Set before the row is written, since headers can no longer be added once the head has gone
    // out.
    w.Header().Set("Retry-After", std::string(kBusyRetrySeconds));
  }
  if (!WriteErrorRow(w, kMediaErrors, error)) FileError(w, error);
}

// Finds who asks, then the node, if that subject holds `cap` on it. An empty result means that the
// error is already answered; callers return without writing more.
std::optional<Server::MediaNode> Server::NodeWith(const http::Request& req, http::ResponseWriter& w,
                                                  authz::Capability cap) const {
  Result<authz::Subject> subject = Subject(req);
  if (!subject) {
    FileError(w, subject.error());
    return std::nullopt;
  }
  // Whatever the cause, a failure reads as no such node.
  Result<files::Node> node = deps_.files->Permitted(cap, req.PathValue("id"), *subject);
  if (!node) {
    // The real error is dropped on purpose: a visitor who tries ids cannot tell a node that does
    // not exist from one that is closed to them.
    FileError(w, Error(authz::ErrDenied));
    return std::nullopt;
  }
  return MediaNode{std::move(*subject), std::move(*node)};
}

std::vector<files::Node> Server::PlayableSiblings(const MediaNode& video) const {
  std::vector<files::Node> out;
  Result<std::vector<files::Node>> siblings = deps_.files->Siblings(video.node.id);
  // Without siblings the video still plays and merely offers no subtitle files, so the failure is
  // not reported.
  if (!siblings) return out;
  // A subtitle file is offered only to whom may play it: a share of one
  // video, or a link to it, opens nothing else of the folder.
  for (files::Node& sibling : *siblings) {
    if (deps_.files->CheckCap(authz::kPlay, sibling.id, video.subject)) out.push_back(std::move(sibling));
  }
  return out;
}

// False means that the cached file could not be opened and that nothing was written, so the caller
// may still make the file or answer an error. True means that the request is answered, be it with
// an error. Callers must not write after true.
bool Server::ServeCached(http::Request& req, http::ResponseWriter& w, const media::CacheFile& cache,
                         std::string_view type, const ErrorKind& missing,
                         const std::function<Result<std::string>()>& unseal) const {
  std::shared_ptr<CachedFile> file = CachedFile::Open(cache.path);
  if (!file) return false;
  const std::string name = cache.path.filename().string();
  if (!cache.sealed) {
    SetCachedHeaders(w, type);
    http::ServeContent(req, w, name, file->ModTime(), *file, file->ETag());
    return true;
  }
  // A sealed file is decrypted whole into memory, and ranges are then cut from the plain bytes.
  // The tag still comes from the sealed file on disk, which is enough, as it changes when that
  // file is replaced.
  Result<std::string> plain = unseal();
  if (!plain) {
    MediaError(w, Error(missing));
    return true;
  }
  PlainBytes content(std::move(*plain));
  SetCachedHeaders(w, type);
  http::ServeContent(req, w, name, file->ModTime(), content, file->ETag());
  return true;
}

void Server::HandleThumbnail(http::Request& req, http::ResponseWriter& w) const {
  // This part runs on the event loop, so nothing here may wait for long: whatever a cached answer
  // does not settle is left to the Blocking part below.
  Result<authz::Subject> subject = PresentedSubject(req);
  if (!subject) return FileError(w, subject.error());
  // The subject's groups, the right and the content's place in one read, or
  // none for an owner's file asked for a moment ago: a cached thumbnail
  // costs little more than a file server's answer.
  Result<std::shared_ptr<const files::Service::PermittedFile>> found =
      deps_.files->PermittedWithPlace(authz::kPreview, req.PathValue("id"), *subject);
  // Whatever the cause, a failure reads as no such node.
  if (!found) return FileError(w, Error(authz::ErrDenied));
  const files::Service::PermittedFile& file = **found;
  const int size = IntegerQuery<int>(req, "size");
  // Request and writer are parameters rather than captures because the same code runs in two
  // places: here on the event loop, and inside Blocking with the pair that it passes.
  auto serve = [&](http::Request& req, http::ResponseWriter& w, const media::Service::Thumb& thumb) {
    return ServeCached(req, w, thumb, "image/jpeg", media::ErrNoThumbnail,
                       [&] { return deps_.media->ReadThumbnail(thumb); });
  };
  std::optional<media::Service::Thumb> cached;
  // Without a known place the cache cannot be asked, and the request goes straight on to the
  // slower path.
  if (file.place) cached = deps_.media->CachedThumbnail(*file.place, size);
  // If the file vanished between the lookup and the opening, serve returns false with nothing
  // written, and the thumbnail is made anew below.
  if (cached && serve(req, w, *cached)) return;
  // The handler refers to `file`, `size` and `serve` on this stack frame, so it relies on being
  // run before HandleThumbnail returns. The stop token lets the work end when the request does.
  http::Blocking([&](http::Request& req, http::ResponseWriter& w) {
    Result<media::Service::Thumb> thumb = deps_.media->Thumbnail(req.StopToken(), file.node, size);
    if (!thumb) return MediaError(w, thumb.error());
    if (!serve(req, w, *thumb)) MediaError(w, Error(media::ErrNoThumbnail));
  })(req, w);
}

void Server::HandleDocument(http::Request& req, http::ResponseWriter& w) const {
  std::optional<MediaNode> found = NodeWith(req, w, authz::kPreview);
  if (!found) return;
  Result<media::Service::Preview> preview = deps_.media->DocumentPDF(req.StopToken(), found->node);
  if (!preview) {
    // These four have an answer of their own in MediaError. What remains is a failed conversion:
    // its details go to the log, and the client gets a general 422 with the advice to download.
    if (preview.error().Is(media::ErrNoSoffice) || preview.error().Is(media::ErrNotOffice) ||
        preview.error().Is(media::ErrBusy) || preview.error().Is(media::ErrRequestEnded)) {
      return MediaError(w, preview.error());
    }
    deps_.logger->Warn("document preview", {{"node", found->node.id}, {"err", preview.error()}});
    return WriteProblem(w, 422, "conversion_failed", "This document could not be previewed. Download it instead.");
  }
  // Lets the browser show the PDF in place instead of saving it.
  w.Header().Set("Content-Disposition", "inline");
  if (!ServeCached(req, w, *preview, "application/pdf", media::ErrNotOffice,
                   [&] { return deps_.media->ReadPreview(*preview); })) {
    MediaError(w, Error(media::ErrNotOffice));
  }
}

// The common start of playback and stream: permission first, then the probe, then the decision,
// which needs the probe's metadata. `meta` and `decision` are filled only when a node is returned;
// otherwise the error is already answered.
std::optional<Server::MediaNode> Server::DecidedNode(const http::Request& req, http::ResponseWriter& w,
                                                     media::Metadata& meta, media::Decision& decision) const {
  std::optional<MediaNode> found = NodeWith(req, w, authz::kPlay);
  if (!found) return std::nullopt;
  Result<media::Metadata> probed = deps_.media->Probe(req.StopToken(), found->node);
  if (!probed) {
    MediaError(w, probed.error());
    return std::nullopt;
  }
  meta = std::move(*probed);
  decision = deps_.media->Decide(found->node, meta);
  return found;
}

void Server::HandlePlayback(http::Request& req, http::ResponseWriter& w) const {
  media::Metadata meta;
  media::Decision decision;
  std::optional<MediaNode> found = DecidedNode(req, w, meta, decision);
  if (!found) return;
  const files::Node& node = found->node;
  // The siblings are filtered by the viewer's own rights first, so the list names no subtitle file
  // that HandleSubtitles would then refuse for lack of them.
  const std::vector<media::SubtitleSource> subtitles = deps_.media->Subtitles(node, PlayableSiblings(*found), meta);

  boost::json::object body;
  body["decision"] = boost::json::value_from(decision);
  body["metadata"] = boost::json::value_from(meta);
  body["subtitles"] = boost::json::value_from(subtitles);
  // Positions belong to a user account, so a share link's visitor gets none. A failed lookup also
  // just leaves the field out: playback then starts without a place to resume.
  if (LinkFromContext(req) == nullptr) {
    Result<std::optional<media::Position>> position = deps_.media->GetPosition(found->subject.user_id, node.id);
    if (position && *position) body["position"] = boost::json::value_from(**position);
  }
  // For a "remux" decision a signed-in user gets /api/v1/media/ID/stream; a share link's visitor
  // gets the same path under the link's prefix. Files that play as they are get the content
  // address, where no conversion is involved.
  body["stream_url"] = Streamed(decision) ? AddressBase(req) + "/media/" + node.id + "/stream"
                                          : AddressBase(req) + "/content/" + node.id + "?mode=stream";
  WriteJSON(w, 200, body);
}

void Server::HandleMediaStream(http::Request& req, http::ResponseWriter& w) const {
  media::Metadata meta;
  media::Decision decision;
  std::optional<MediaNode> found = DecidedNode(req, w, meta, decision);
  if (!found) return;
  const files::Node& node = found->node;
  if (!Streamed(decision)) {
    // A file that needs no conversion is not piped through ffmpeg: the client is sent on to its
    // content address. 307 keeps the method, and the address keeps a share link's prefix.
    w.Header().Set("Location", ContentAddress(req, node.id));
    return w.WriteHeader(307);
  }
  // Both parameters are checked before the stream's headers are set and ffmpeg is started, so a
  // bad one gets an ordinary error answer.
  const std::optional<int64_t> audio_index = AudioIndex(req, w, meta);
  if (!audio_index) return;
  // An absent start_ms means the beginning. One that is present must parse: "1.5" stops at the
  // point and is refused with 400 instead of being read as 1.
  const std::optional<int64_t> start_ms = req.Query("start_ms") ? NonNegativeQuery(req, "start_ms") : 0;
  if (!start_ms) return WriteProblem(w, 400, "bad_request", "start_ms must be a whole number of milliseconds.");
  http::Headers& h = w.Header();
  h.Set("Content-Type", decision.content_type);
  // The bytes are made anew for each request and their length is not known ahead, so they are
  // neither stored nor offered in ranges. A player seeks by opening a new stream with another
  // start_ms.
  h.Set("Cache-Control", "private, no-store");
  h.Set("Accept-Ranges", "none");
  h.Set("X-Content-Type-Options", "nosniff");
  // A paused player stops reading while ffmpeg waits on the pipe: past the
  // idle limit the stream ends and the player opens a new one.
  w.SetWriteStallTimeout(deps_.media->StreamIdleLimit);
  FlushingWriter out(w);
  Status streamed = deps_.media->Stream(req.StopToken(), out, node, *audio_index, decision, *start_ms);
  // When the request was stopped, nobody is left to read an error, and the end of the stream is no
  // fault worth a warning.
  if (streamed || req.StopToken().stop_requested()) return;
  // Before the first byte the status can still tell the truth.
  if (!w.HeaderWritten()) return MediaError(w, streamed.error());
  deps_.logger->Warn("stream ended with error", {{"node", node.id}, {"err", streamed.error()}});
  // The head has promised success and cannot be taken back. Breaking the connection shows the
  // client that the stream is incomplete; a normal end would pass it off as whole.
  w.Abort();
}

void Server::HandleSubtitles(http::Request& req, http::ResponseWriter& w) const {
  std::optional<MediaNode> found = NodeWith(req, w, authz::kPlay);
  if (!found) return;
  const std::string source = req.Query("source").value_or("");
  std::optional<files::Node> sibling;
  // "node:ID" names a subtitle file beside the video; other values are passed to SubtitleVTT as
  // they are, with no sibling.
  if (source.starts_with("node:")) {
    for (files::Node& candidate : PlayableSiblings(*found)) {
      // The id alone is not enough: the node must also be a file whose name marks it as subtitles
      // of this video. Otherwise this route would try to convert whatever neighbour the client
      // names.
      if ("node:" + candidate.id == source && candidate.kind == "file" &&
          media::SubtitleSuffix(found->node.name, candidate.name)) {
        sibling = std::move(candidate);
        break;
      }
    }
    if (!sibling) return MediaError(w, Error(media::ErrSubtitles));
  }
  // SubtitleVTT writes straight into the response, and its first byte sends the head, so the
  // headers have to be in place before the call.
  w.Header().Set("Content-Type", "text/vtt; charset=utf-8");
  w.Header().Set("Cache-Control", "private, max-age=3600");
  Status written = deps_.media->SubtitleVTT(req.StopToken(), found->node, source, sibling, w);
  if (written || req.StopToken().stop_requested()) return;
  // As with the stream, an error can be answered properly only while the head is unsent; after
  // that it is logged and the connection is cut.
  if (!w.HeaderWritten()) return MediaError(w, written.error());
  deps_.logger->Warn("subtitles ended with error", {{"node", found->node.id}, {"err", written.error()}});
  w.Abort();
}

void Server::HandlePositionSet(http::Request& req, http::ResponseWriter& w) const {
  PositionRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Storing a position takes the right to play the file, so a user cannot leave positions on nodes
  // that are closed to them.
  std::optional<MediaNode> found = NodeWith(req, w, authz::kPlay);
  if (!found) return;
  // Stored under the user and the node, so each viewer resumes at their own place in a shared
  // file.
  Status set = deps_.media->SetPosition(found->subject.user_id, found->node.id, body.position_ms, body.duration_ms);
  if (!set) return FileError(w, set.error());
  w.WriteHeader(204);
}

void Server::HandleContinueWatching(http::Request& req, http::ResponseWriter& w) const {
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  Result<std::vector<media::Position>> positions =
      deps_.media->ContinueWatching(subject->user_id, kContinueWatchingLimit);
  if (!positions) return FileError(w, positions.error());
  boost::json::array items;
  for (const media::Position& position : *positions) {
    // Each node is fetched again with the user's present rights, since it may have been deleted or
    // closed to them after the position was saved. Such entries are skipped, and the rest of the
    // list still arrives.
    Result<files::Node> node = deps_.files->Get(position.node_id, *subject);
    if (!node) continue;
    items.push_back(boost::json::object{{"node", boost::json::value_from(*node)},
                                        {"position", boost::json::value_from(position)}});
  }
  WriteJSON(w, 200, boost::json::object{{"items", std::move(items)}});
}

}  // namespace tallowmere::httpapi
