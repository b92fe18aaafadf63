// For tests: the uploads service over a real database, volume and file tree,
// with content made to measure and bodies the test can hold mid-stream.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>

#include "files/test_fixture.h"
#include "uploads/uploads.h"

namespace tallowmere::uploads::testing {

// Gives the first `split` bytes, then waits for Open before the rest.
class GatedReader final : public Reader {
 public:
  GatedReader(std::string data, size_t split) : data_(std::move(data)), split_(split) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (pos_ == split_ && !held_) {
      held_ = true;
      reached_.set_value();
      opened_future_.wait();
    }
    const size_t end = pos_ < split_ ? split_ : data_.size();
    const size_t n = std::min(buffer.size(), end - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

  // Whether the reader got to its split within the time.
  bool WaitReached(std::chrono::seconds limit = std::chrono::seconds(20)) {
    return reached_future_.wait_for(limit) == std::future_status::ready;
  }
  void Open() {
    if (!opened_flag_.exchange(true)) opened_.set_value();
  }

 private:
  std::string data_;
  size_t split_;
  size_t pos_ = 0;
  bool held_ = false;
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> opened_;
  std::shared_future<void> opened_future_ = opened_.get_future().share();
  std::atomic<bool> opened_flag_{false};
};

// Opens the reader when the scope ends, so no test leaves a thread waiting.
struct OpenOnExit {
  GatedReader& reader;
  ~OpenOnExit() { reader.Open(); }
};

class UploadTest : public files::testing::TreeTest {
 protected:
  UploadTest() : owner_(MakeUser("uploader")), folder_(Root(owner_).id) { tree_.SetReservations(&uploads_); }

  // Bytes that differ with the seed.
  static std::string Bytes(int64_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(static_cast<size_t>(size), '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  }

  CreateInput Input(const std::string& name, int64_t size, int64_t chunk_size = kMinChunkSize) {
    return CreateInput{.parent_id = folder_, .name = name, .size = size, .chunk_size = chunk_size,
                       .ip = "198.51.100.7", .user_agent = "uploader/1", .subject = owner_};
  }

  Session MustCreate(const CreateInput& input) {
    auto session = uploads_.Create(input);
    if (!session) Fatal(session.error().Message());
    return *session;
  }

  // Sends chunk k of `content` as the session's geometry cuts it.
  Result<Session> Put(const Session& s, int64_t k, const std::string& content) {
    StringReader body(content.substr(static_cast<size_t>(k * s.chunk_size), static_cast<size_t>(s.ChunkLength(k))));
    return uploads_.PutChunk(owner_.user_id, s.id, k, body);
  }

  void MustPutAll(const Session& s, const std::string& content) {
    for (int64_t k = 0; k < s.chunk_count; ++k) {
      auto put = Put(s, k, content);
      if (!put) Fatal(put.error().Message());
    }
  }

  Result<files::Node> Complete(const Session& s) { return uploads_.Complete(s.id, owner_, "198.51.100.7", "uploader/1"); }

  // A file's content, however large.
  std::string Stored(const std::string& node_id) {
    auto opened = tree_.OpenContent(node_id);
    if (!opened) return "error: " + opened.error().Message();
    return ReadAll(*opened->content, size_t{1} << 30).value_or("error");
  }

  std::filesystem::path TempPath(const Session& s) { return dirs_ / "volume/tmp" / ("resumable-" + s.id); }

  std::string StateOf(const std::string& id) {
    auto row = db_.pool->QueryRow("SELECT state FROM upload_sessions WHERE id = ?", id);
    return row ? row->Text(0) : "(gone)";
  }

  // The volume's allocation, as an administrator would shrink or grow it.
  void SetAllocationCap(int64_t bytes) { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET allocation_cap_bytes = ?", bytes)); }

  authz::Subject owner_;
  std::string folder_;
  Service uploads_{*db_.pool, store_, tree_, 0, [this] { return clock_.Now(); }};
};

}  // namespace tallowmere::uploads::testing
