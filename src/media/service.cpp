/*
 * Sets up the media service and rations its work. Callers wait in a bounded queue for a work slot
 * but are refused at once when all stream places are taken; both kinds are held as a Slot, whose
 * destructor gives the place back, and slot_mu_ guards the counters. FfInput turns access to a
 * blob into something ffmpeg can open, and InputWhitelist limits what that input may make ffmpeg
 * read.
 */
#include <algorithm>

#include "media/blob_server.h"
#include "media/media.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

constexpr auto kFeedTokenLife = 30min;

// Demuxers the media Parts need; playlists (hls, dash), concat, sdp, rtsp,
// image2, tty and lavfi would read or make what the file names.
constexpr std::string_view kFormats = "mov,matroska,avi,asf,mpegts,ogg,mp3,flac,wav,aac,mpeg,flv,aiff";

}  // namespace

std::vector<std::string> InputWhitelist(std::string_view input) {
  const bool feed = input.starts_with("http://");
  return {"-protocol_whitelist", feed ? "http,tcp" : "file", "-format_whitelist", std::string(kFormats)};
}

std::unique_ptr<Service> Service::New(db::Pool& db, blobs::Store& store, files::Service& files, Tools tools,
                                      int64_t workers, int64_t streams) {
  return std::make_unique<Service>(db, store, files, std::move(tools), workers, streams);
}

Service::Service(db::Pool& db, blobs::Store& store, files::Service& files, Tools tools, int64_t workers,
                 int64_t streams)
    : db_(db),
      store_(store),
      files_(files),
      tools_(std::move(tools)),
      slots_(std::max<int64_t>(1, workers)),
      free_slots_(slots_),
      stream_slots_(std::max<int64_t>(1, streams)),
      now_([] { return std::chrono::system_clock::now(); }),
      blobs_(std::make_unique<BlobServer>([this] { return now_(); })) {}

Service::~Service() = default;

Service::Slot::~Slot() {
  // A Slot without an owner holds no place, so there is nothing to give back.
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->slot_mu_);
    // Returns without a notify because AcquireStream never waits.
    if (stream_) {
      --owner_->open_streams_;
      return;
    }
    ++owner_->free_slots_;
  }
  owner_->slot_cv_.notify_one();
}

Result<Service::Slot> Service::AcquireSlot(std::stop_token stop) {
  std::unique_lock lock(slot_mu_);
  if (free_slots_ == 0 && waiting_ >= QueueBound()) return Fail(ErrBusy);
  ++waiting_;
  // Yields the predicate's value, so a slot that is free when stop is requested is still taken;
  // false means stopped with none free.
  const bool free = slot_cv_.wait(lock, stop, [this] { return free_slots_ > 0; });
  --waiting_;
  if (!free) return Fail(ErrRequestEnded);
  --free_slots_;
  return Slot(this, false);
}

int64_t Service::Waiting() {
  std::lock_guard lock(slot_mu_);
  return waiting_;
}

Result<Service::Slot> Service::AcquireStream() {
  std::lock_guard lock(slot_mu_);
  if (open_streams_ >= stream_slots_) return Fail(ErrTooManyStreams);
  ++open_streams_;
  return Slot(this, true);
}

int64_t Service::OpenStreams() {
  std::lock_guard lock(slot_mu_);
  return open_streams_;
}

Result<Input> Service::FfInput(const blobs::Access& access) {
  // Plain blobs get an empty release, so callers can call it without asking which kind they hold.
  if (!access.encrypted) return Input{access.path.string(), {}, [] {}};
  if (!blobs_) return Fail(ErrNoEncryptedAccess);
  auto registered = TRY(blobs_->Register(access.open, access.blob.size, kFeedTokenLife));
  return Input{std::move(registered.address), {std::move(registered.environment)}, std::move(registered.release)};
}

}  // namespace tallowmere::media
