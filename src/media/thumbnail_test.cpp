/*
 * Runs media files through thumbnail making and checks the resulting path, file mode, pixel size
 * and kind of error. The usual way through a test is to make files with command-line tools, store
 * their bytes as a node with Put, ask a Service for a thumbnail and read it back with
 * ReadThumbnail. Orient and VideoThumb are called directly, where exact pixels or exact arguments
 * matter. Tests that care about waiting first hold every slot, and tests that care about ffmpeg
 * runs put a logging script in its place.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include "kernel/fs.h"
#include "media/image.h"
#include "media/test_fixture.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

class ThumbnailTest : public testing::MediaTest {
 protected:
  // InitImages is called here for the tests on this fixture; the Orient test has no fixture and
  // calls it itself.
  void SetUp() override {
    MediaTest::SetUp();
    SKIP_WITHOUT("vips");
    InitImages();
  }
  std::filesystem::path Thumbs() { return dirs_.path() / "volume/thumbs"; }
  // Sorted because directory iteration has no fixed order. The iterator throws when the folder
  // does not exist, so a thumbnail or a remembered failure must have been written first.
  std::vector<std::string> ThumbFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Thumbs())) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  // A default-constructed token has no stop state and can never be stopped, so a call given this
  // one waits for as long as it takes.
  std::stop_token stop_;
};

// Compares the three bytes that start a JPEG. It is also used the other way round, to show that a
// sealed file does not hold plain JPEG bytes.
bool IsJpeg(const std::string& data) { return data.starts_with("\xff\xd8\xff"); }

// Width and height of JPEG bytes, read with the allowed loader.
std::pair<int, int> SizeOf(const std::string& jpeg) {
  // The source reads straight from the string's memory, so jpeg has to outlive the image.
  VipsSource* source = vips_source_new_from_memory(jpeg.data(), jpeg.size());
  ImagePtr image(vips_image_new_from_source(source, "", nullptr));
  // The image keeps its own reference to the source, so ours can go whether or not loading worked.
  g_object_unref(source);
  // Unreadable bytes come out as 0x0, which matches no expected size and so fails the comparison
  // in the caller.
  if (!image) return {0, 0};
  return {vips_image_get_width(image.get()), vips_image_get_height(image.get())};
}

TEST_F(ThumbnailTest, ImagesFitTheirBoxUprightAndAreCachedPerContentAndSize) {
  Shell("vips black wide.jpg 4000 3000 && vips black tall.jpg 3000 4000 && vips black small.png 200 100 && "
        "cp wide.jpg six.jpg");
  SKIP_WITHOUT("exiv2");
  // Only the tag changes, not the stored pixels. It is set on a copy so that wide.jpg keeps its
  // own content and hash.
  Shell("exiv2 -M'set Exif.Image.Orientation 6' six.jpg");
  auto service = NewService({});
  struct Case {
    const char* file;
    // The size asked for and the size used differ for 100, 0 and -5, which all end up at 320; 160,
    // 320 and 1280 are kept. The size used is the one that goes into the file name.
    int requested;
    int size;
    std::pair<int, int> dims;
  };
  // A 4000x3000 picture in a box of 320 is scaled by 0.08 to 320x240. The 200x100 picture already
  // fits and is not enlarged. six.jpg is stored as 4000x3000, but orientation 6 is a quarter turn,
  // so it counts as 3000x4000 and becomes 240x320.
  for (const Case& c : {Case{"wide.jpg", 320, 320, {320, 240}}, Case{"tall.jpg", 100, 320, {240, 320}},
                        Case{"small.png", 0, 320, {200, 100}}, Case{"six.jpg", -5, 320, {240, 320}},
                        Case{"wide.jpg", 1280, 1280, {1280, 960}}, Case{"wide.jpg", 160, 160, {160, 120}}}) {
    SCOPED_TRACE(c.file + std::string(" at ") + std::to_string(c.requested));
    files::Node node = Put(c.file, Made(c.file));
    auto thumb = service->Thumbnail(stop_, node, c.requested);
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_EQ(thumb->path, Thumbs() / (node.sha256 + "-" + std::to_string(c.size) + ".jpg"));
    EXPECT_EQ(testutil::ModeOf(thumb->path) & 0777, 0600);
    const std::string jpeg = service->ReadThumbnail(*thumb).value();
    EXPECT_TRUE(IsJpeg(jpeg));
    EXPECT_EQ(SizeOf(jpeg), c.dims);
  }
  for (const std::string& name : ThumbFiles()) EXPECT_FALSE(name.ends_with(".part")) << name;

  // A cached file is served while every slot is busy; a missing one waits
  // for a slot only as long as its request lives.
  std::vector<Service::Slot> busy;
  // The guards stay in the vector to the end of the test, so no slot comes free for the calls
  // below.
  for (int64_t i = 0; i < service->Slots(); ++i) busy.push_back(service->AcquireSlot(stop_).value());
  files::Node wide = Put("again.jpg", Made("wide.jpg"));
  // These are the bytes of wide.jpg under a new name. The loop already made their 320 thumbnail,
  // and since the path is built from the content hash, this call finds it.
  EXPECT_TRUE(service->Thumbnail(stop_, wide, 320));
  std::stop_source ended;
  ended.request_stop();
  // Size 640 was not made before, so this call needs a slot. Its token is already stopped, which
  // ends the wait with an error instead of hanging the test.
  auto waited = service->Thumbnail(ended.get_token(), wide, 640);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrRequestEnded));
}

TEST_F(ThumbnailTest, TransparencyComesOutBlack) {
  // The source is white with zero alpha. Dropping the alpha channel would leave a white picture
  // with a mean near 255, while blending onto black gives a mean near 0.
  Shell("ffmpeg -nostdin -f lavfi -i color=white@0.0:size=20x20,format=rgba -frames:v 1 clear.png");
  auto service = NewService({});
  auto thumb = service->Thumbnail(stop_, Put("clear.png", Made("clear.png")), 160).value();
  const std::string jpeg = service->ReadThumbnail(thumb).value();
  VipsSource* source = vips_source_new_from_memory(jpeg.data(), jpeg.size());
  ImagePtr image(vips_image_new_from_source(source, "", nullptr));
  g_object_unref(source);
  ASSERT_TRUE(image);
  double mean = -1;
  // The return value has to be checked first, because the initial -1 would also pass the
  // comparison below.
  ASSERT_EQ(vips_avg(image.get(), &mean, nullptr), 0);
  // The margin leaves room for small JPEG rounding errors.
  EXPECT_LT(mean, 5);
}

TEST(Orient, MovesEveryPixelWhereTheOrientationSays) {
  InitImages();
  constexpr int w = 3, h = 2;
  unsigned char pixels[w * h];
  // Each of the six pixels gets its own value, so any misplaced pixel shows up.
  for (int i = 0; i < w * h; ++i) pixels[i] = static_cast<unsigned char>(i);
  ImagePtr source(vips_image_new_from_memory_copy(pixels, sizeof pixels, w, h, 1, VIPS_FORMAT_UCHAR));
  using Map = std::function<std::pair<int, int>(int, int)>;
  struct Case {
    int o;
    bool swapped;
    // Takes a pixel's place in the source and gives its place in the turned image.
    Map to;
  };
  // With orientation 6, source pixel (2,1) has the value 1*3+2 = 5 and belongs at (0,2). The
  // turned image is 2 wide, so it is read at index 2*2+0 = 4. Value 9 lies outside the defined
  // range of 1 to 8 and must leave the image as it is.
  const std::vector<Case> cases = {
      {1, false, [](int x, int y) { return std::pair{x, y}; }},
      {2, false, [](int x, int y) { return std::pair{w - 1 - x, y}; }},
      {3, false, [](int x, int y) { return std::pair{w - 1 - x, h - 1 - y}; }},
      {4, false, [](int x, int y) { return std::pair{x, h - 1 - y}; }},
      {5, true, [](int x, int y) { return std::pair{y, x}; }},
      {6, true, [](int x, int y) { return std::pair{h - 1 - y, x}; }},
      {7, true, [](int x, int y) { return std::pair{h - 1 - y, w - 1 - x}; }},
      {8, true, [](int x, int y) { return std::pair{y, w - 1 - x}; }},
      {9, false, [](int x, int y) { return std::pair{x, y}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.o);
    ImagePtr turned = Orient(source.get(), c.o);
    ASSERT_TRUE(turned);
    const int tw = vips_image_get_width(turned.get());
    ASSERT_EQ(tw, c.swapped ? h : w);
    ASSERT_EQ(vips_image_get_height(turned.get()), c.swapped ? w : h);
    size_t size = 0;
    // The pixels come back as packed rows in a newly allocated buffer, so the turned width serves
    // as the row stride and the buffer is released with g_free.
    auto* out = static_cast<unsigned char*>(vips_image_write_to_memory(turned.get(), &size));
    ASSERT_EQ(size, sizeof pixels);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto [nx, ny] = c.to(x, y);
        EXPECT_EQ(out[ny * tw + nx], pixels[y * w + x]) << "pixel " << x << "," << y;
      }
    }
    g_free(out);
  }
}

// The bitwise CRC-32 that PNG chunks carry. 0 - (crc & 1) is all ones when the low bit is set and
// zero otherwise, so the polynomial is applied without a branch. Bytes are taken as unsigned,
// since a negative char would disturb the upper bits of crc.
uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xffffffff;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// A PNG signature and header chunk claiming the given size, and no pixels.
std::string PngHeader(uint32_t w, uint32_t h) {
  // PNG stores numbers with the highest byte first: 60000 is 0xEA60 and becomes 00 00 EA 60.
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The five bytes need an explicit length because they contain zeros. Width, height and these
  // make 4+4+5 = 13 bytes, the length written in front of the chunk; the type name is left out of
  // that length but is covered by the checksum.
  std::string chunk = "IHDR" + be(w) + be(h) + std::string("\x08\x02\x00\x00\x00", 5);
  // An empty data chunk ends the header for the decoder.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + chunk + be(Crc32(chunk)) + be(0) + "IDAT" +
         be(Crc32("IDAT"));
}

TEST_F(ThumbnailTest, WhatCannotBeMadeIsErrNoThumbnailAndLeavesNoFile) {
  Shell(testing::kMp4 + std::string(" && vips black ok.jpg 50 50"));
  // No tool paths are given, so the service has no ffmpeg to make a poster of clip.mp4.
  auto no_ffmpeg = NewService({});
  struct Case {
    const char* name;
    std::string content;
    std::string mime;
    std::string detail;  // after "media: no thumbnail ...: ", when any
  };
  // huge.png claims 3.6 billion pixels but carries none, so the refusal must come from the header
  // alone. cut.jpg keeps only the first 40 bytes of a good JPEG. An empty detail means that only
  // the kind of error is checked.
  for (const Case& c : {Case{"fake.png", "not an image at all", "image/png", "VipsForeignLoad: source is not in a known format"},
                        Case{"huge.png", PngHeader(60000, 60000), "image/png", "image of 60000x60000 is too large"},
                        Case{"cut.jpg", Made("ok.jpg").substr(0, 40), "image/jpeg", ""},
                        Case{"doc.pdf", "%PDF-1.4\n", "application/pdf", ""},
                        Case{"song.mp3", "ID3", "audio/mpeg", ""},
                        Case{"clip.mp4", Made("clip.mp4"), "video/mp4", ""}}) {
    SCOPED_TRACE(c.name);
    files::Node node = Put(c.name, c.content);
    // Set on the local node after storing, so the case decides the type and not whatever Put
    // worked out.
    node.mime = c.mime;
    auto thumb = no_ffmpeg->Thumbnail(stop_, node, 320);
    ASSERT_FALSE(thumb);
    EXPECT_TRUE(thumb.error().Is(ErrNoThumbnail)) << thumb.error().Message();
    if (!c.detail.empty()) {
      EXPECT_TRUE(thumb.error().Message().starts_with(std::string(ErrNoThumbnail.text) + ": " + c.detail))
          << thumb.error().Message();
    }
  }
  // Only the failures remembered for the contents the decoder refused.
  for (const std::string& name : ThumbFiles()) EXPECT_TRUE(name.ends_with(".failed")) << name;
}

TEST_F(ThumbnailTest, VideoPosterArgumentsSeekToATenthOfTheDuration) {
  const auto log = work_.path() / "args";
  const auto script = work_.path() / "ffmpeg";
  // Notes its arguments one a line and writes a byte.
  testutil::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + log.string() +
                                  "'\nprintf x\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto service = NewService({.FFmpeg = script.string()});
  struct Case {
    std::optional<Metadata> meta;
    const char* seek;
  };
  // A tenth of 120,000 ms is 12.00 s, and a tenth of 83,456 ms is 8.3456 s, written as 8.35.
  // Without metadata the seek goes to 1 second.
  for (const Case& c : {Case{Metadata{.duration_ms = 120'000}, "12.00"}, Case{Metadata{.duration_ms = 83'456}, "8.35"},
                        Case{std::nullopt, "1"}}) {
    EXPECT_EQ(service->VideoThumb(stop_, {.text = "/v/in.mp4"}, 640, c.meta).value(), "x");
    // The order matters to ffmpeg: options before -i apply to the input, so the seek and both
    // whitelists must precede it. The scale filter takes the smaller of 640 and the input width,
    // so it never enlarges, and -2 keeps the height even.
    const std::string expected = std::string("-v\nerror\n-nostdin\n-ss\n") + c.seek +
                                 "\n-protocol_whitelist\nfile\n-format_whitelist\n"
                                 "mov,matroska,avi,asf,mpegts,ogg,mp3,flac,wav,aac,mpeg,flv,aiff\n-i\n/v/in.mp4\n"
                                 "-frames:v\n1\n-vf\nscale='min(640,iw)':-2\n-q:v\n4\n-f\nimage2pipe\n-c:v\nmjpeg\n"
                                 "pipe:1\n";
    EXPECT_EQ(testutil::ReadFile(log), expected);
  }
}

TEST_F(ThumbnailTest, PostersOfPlainAndEncryptedVideoAndSealedThumbnails) {
  // Copying the streams under another title changes the bytes, so secret.mp4 gets a hash of its
  // own and cannot meet the poster already made for clip.mp4.
  Shell(testing::kMp4 + std::string(" && vips black photo.jpg 400 300 && ffmpeg -nostdin -i clip.mp4 -c copy "
                                    "-metadata title=other secret.mp4"));
  auto service = NewService(RealTools());
  files::Node plain = Put("clip.mp4", Made("clip.mp4"));
  auto poster = service->Thumbnail(stop_, plain, 160);
  ASSERT_TRUE(poster) << poster.error().Message();
  EXPECT_FALSE(poster->sealed);
  EXPECT_EQ(SizeOf(testutil::ReadFile(poster->path)), (std::pair{160, 120}));

  Encrypt();
  for (const char* name : {"secret.mp4", "secret.jpg"}) {
    SCOPED_TRACE(name);
    files::Node node = Put(name, Made(std::string(name).ends_with("mp4") ? name : "photo.jpg"));
    ASSERT_TRUE(tree_.BlobAccess(node.id).value().encrypted);
    // Whatever is written on the volume while the poster is made.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    std::map<int, std::string> folders;
    // A watch does not reach into subfolders, so each folder of the volume gets its own. The map
    // leads from the watch descriptor back to the folder's name.
    for (const auto& folder : std::filesystem::directory_iterator(dirs_.path() / "volume")) {
      if (!folder.is_directory()) continue;
      folders[::inotify_add_watch(watch, folder.path().c_str(), IN_CREATE | IN_MOVED_TO)] =
          folder.path().filename();
    }
    // inotify_add_watch returns -1 on failure, which would have become a key here.
    ASSERT_FALSE(folders.contains(-1));
    // Without a watch on tmp, a plain copy passing through it would go unnoticed.
    ASSERT_TRUE(std::ranges::any_of(folders, [](const auto& folder) { return folder.second == "tmp"; }));
    auto thumb = service->Thumbnail(stop_, node, 320);
    std::vector<std::string> written;
    alignas(inotify_event) char events[4096];
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
    // ends.
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) written.push_back(folders[event->wd] + "/" + event->name);
        // Events vary in length: len counts the bytes of the name after the header, padding
        // included.
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    // Only the sealed thumbnail and its part.
    for (const std::string& file : written) {
      EXPECT_TRUE(file.starts_with("thumbs/" + node.sha256 + "-320.jpg.sealed")) << file;
    }
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_TRUE(thumb->sealed);
    EXPECT_FALSE(IsJpeg(testutil::ReadFile(thumb->path))) << "no plain copy of encrypted content";
    EXPECT_FALSE(std::filesystem::exists(Thumbs() / (node.sha256 + "-320.jpg")));
    const std::string jpeg = service->ReadThumbnail(*thumb).value();
    EXPECT_TRUE(IsJpeg(jpeg));
    EXPECT_EQ(SizeOf(jpeg).first, 320);
  }
  EXPECT_TRUE(TempEntries().empty());

  RemoveThumbnails(dirs_.path() / "volume", plain.sha256);
  for (const std::string& name : ThumbFiles()) EXPECT_FALSE(name.starts_with(plain.sha256)) << name;
  // What is left are the sealed thumbnails of secret.mp4 and secret.jpg.
  EXPECT_EQ(ThumbFiles().size(), 2u);
}

TEST_F(ThumbnailTest, WhatCannotBeReadIsTriedOncePerContentAndTools) {
  // A film cut off after its first bytes, a picture no loader reads, and
  // tools that count their runs.
  Shell(testing::kMp4 + std::string(" && head -c 3000 clip.mp4 > broken.mp4"));
  Tools tools;
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const auto script = work_.path() / tool;
    // Each run appends one line and then exec hands over to the real tool, so its output and exit
    // status reach the service unchanged.
    testutil::WriteFile(script, "#!/bin/sh\necho run >> '" + script.string() + ".runs'\nexec " +
                                    testutil::FindProgram(tool) + " \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    (std::string(tool) == "ffmpeg" ? tools.FFmpeg : tools.FFprobe) = script.string();
  }
  auto runs = [&](const char* tool) {
    const std::string text = Made(std::string(tool) + ".runs");
    return std::ranges::count(text, '\n');
  };
  auto service = NewService(tools);
  files::Node film = Put("broken.mp4", Made("broken.mp4"));
  // The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
  // of the escape. The length of 24 keeps the embedded zeros.
  files::Node photo = Put("photo.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(500, 'x'));
  // Makes sure that both types are recognised, so the failures below come from the content and not
  // from an unsupported type.
  ASSERT_EQ(KindOf(film.mime), "video");
  ASSERT_EQ(KindOf(photo.mime), "image");
  for (int view = 0; view < 3; ++view) {
    for (const files::Node& node : {film, photo}) {
      auto thumb = service->Thumbnail(stop_, node, 320);
      ASSERT_FALSE(thumb) << node.name;
      EXPECT_TRUE(thumb.error().Is(ErrNoThumbnail)) << thumb.error().Message();
    }
    // A film that cannot be probed still yields a value, marked "none", and that answer is
    // remembered too.
    EXPECT_EQ(service->Probe(stop_, film).value().probed_with, "none");
  }
  EXPECT_EQ(runs("ffmpeg"), 1);
  EXPECT_EQ(runs("ffprobe"), 1);

  // A remembered failure needs no slot.
  std::vector<Service::Slot> busy;
  for (int64_t i = 0; i < service->Slots(); ++i) busy.push_back(service->AcquireSlot(stop_).value());
  std::stop_source gone;
  gone.request_stop();
  for (const files::Node& node : {film, photo}) {
    // Had a slot been needed, the stopped token would have given ErrRequestEnded. Asking for 640
    // after 320 shows that the failure holds for the content at any size.
    auto thumb = service->Thumbnail(gone.get_token(), node, 640);
    ASSERT_FALSE(thumb);
    EXPECT_TRUE(thumb.error().Is(ErrNoThumbnail)) << node.name << ": " << thumb.error().Message();
  }
  // The next calls use a token that never stops, so with the slots still held they could wait
  // forever.
  busy.clear();

  // Other tools try again, and so does the next content.
  std::filesystem::last_write_time(tools.FFmpeg, std::filesystem::file_time_type::clock::now() + 1h);
  // Only ffmpeg's modification time changed, yet ffprobe runs again as well: the remembered
  // failure depends on the tools together.
  EXPECT_FALSE(service->Thumbnail(stop_, film, 320));
  EXPECT_EQ(runs("ffmpeg"), 2);
  EXPECT_EQ(runs("ffprobe"), 2);
  RemoveThumbnails(dirs_.path() / "volume", film.sha256);
  EXPECT_FALSE(std::filesystem::exists(FailurePath(dirs_.path() / "volume", film.sha256)));
}

}  // namespace
}  // namespace tallowmere::media
