/*
 * Builds small media files with ffmpeg, exiv2 and vips while the tests run, uploads them into the
 * fixture's tree and checks what Probe reports for each. ProbeTest adds a counting ffprobe and a
 * mime override to the shared fixture, so a test can tell a stored answer from a fresh run and can
 * ask about the same content under another type. ParseProbeOutput is also tested on hand-written
 * JSON, for odd values that a generated file would hardly hold. LocalZone pins the time zone for
 * the image test, whose expected capture time carries an offset.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "kernel/fs.h"
#include "media/test_fixture.h"

namespace tallowmere::media {
namespace {


class ProbeTest : public testing::MediaTest {
 protected:
  // An ffprobe that notes each run in "runs" and then does the real work.
  Tools Recording() {
    // The exec replaces the shell, so the service gets the output and exit status of the real
    // ffprobe, while >> keeps the lines of earlier runs for Runs to count.
    const auto script = work_.path() / "ffprobe";
    testutil::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + (work_.path() / "runs").string() +
                                    "'\nexec /usr/bin/ffprobe \"$@\"\n");
    // A newly written file has no execute bit, and the script is started by its path like the real
    // program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return {.FFprobe = script.string()};
  }
  // Counts newlines, one for each echo in the script. A file that does not exist yet means no run
  // and gives 0.
  int Runs() {
    auto text = ReadFileIfExists(work_.path() / "runs").value();
    return text ? static_cast<int>(std::ranges::count(*text, '\n')) : 0;
  }
  // Works on its own copy, so the caller's node keeps its mime. The id stays the same, so Probe
  // meets the same stored content under a different type.
  files::Node As(files::Node node, std::string mime) {
    node.mime = std::move(mime);
    return node;
  }
  std::stop_token stop_;
};

TEST_F(ProbeTest, FfprobeReadsContainersCodecsTracksChaptersAndTags) {
  Shell(testing::kMp4);
  // With a time base of 1/1000, END=1500 is 1500 ms, the end_ms expected below. The doubled
  // backslashes leave the newlines for printf to expand.
  Shell("printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=1500\\ntitle=Opening\\n' > ch.txt");
  Shell("printf '1\\n00:00:00,500 --> 00:00:01,000\\nHi\\n' > s.srt");
  // Inputs are numbered in order: 0 is the picture, 1 the tone, 2 s.srt and 3 ch.txt, so metadata
  // and chapters come from 3. The three -map options make output streams 0, 1 and 2, which is why
  // the audio track has index 1 and the subtitle index 2 below.
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=640x360:rate=30 -f lavfi -i sine=duration=2 -i s.srt "
        "-i ch.txt -map 0:v -map 1:a -map 2:s -map_metadata 3 -map_chapters 3 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -c:a ac3 -ac 2 -c:s srt -metadata:s:a:0 language=deu -metadata:s:s:0 language=eng "
        "-disposition:a:0 default clip.mkv");
  Shell("ffmpeg -nostdin -y -f lavfi -i color=red:size=64x64:duration=1 -frames:v 1 cover.png");
  // The attached_pic disposition marks the picture as cover art, giving an MP4 that has a video
  // stream but no film.
  Shell("ffmpeg -nostdin -y -f lavfi -i sine=duration=2 -i cover.png -map 0 -map 1 -c:a aac -c:v mjpeg "
        "-disposition:v:0 attached_pic song.mp4");
  auto service = NewService(RealTools());

  Metadata mp4 = service->Probe(stop_, Put("clip.mp4", Made("clip.mp4"))).value();
  EXPECT_EQ(mp4.kind, "video");
  EXPECT_EQ(mp4.probed_with, "ffprobe");
  EXPECT_EQ(mp4.container, "mov");
  EXPECT_EQ(mp4.video_codec, "h264");
  EXPECT_EQ(mp4.audio_codec, "aac");
  EXPECT_EQ(mp4.width, 320);
  EXPECT_EQ(mp4.height, 240);
  EXPECT_DOUBLE_EQ(mp4.frame_rate, 25);
  // Encoded audio comes in whole frames that need not add up to exactly two seconds, so the length
  // gets 50 ms of leeway.
  EXPECT_NEAR(mp4.duration_ms, 2000, 50);
  EXPECT_GT(mp4.bitrate, 0);
  // The whole map is compared: TITLE and Artist come back with lower-case keys, and the encoder
  // tag must be absent.
  EXPECT_EQ(mp4.tags, (std::map<std::string, std::string>{{"artist", "Ada"}, {"title", "Test clip"}}));

  Metadata mkv = service->Probe(stop_, Put("clip.mkv", Made("clip.mkv"))).value();
  EXPECT_EQ(mkv.container, "matroska");
  ASSERT_EQ(mkv.audio_tracks.size(), 1u);
  EXPECT_EQ(mkv.audio_tracks[0].index, 1);
  EXPECT_EQ(mkv.audio_tracks[0].codec, "ac3");
  EXPECT_EQ(mkv.audio_tracks[0].language, "deu");
  EXPECT_EQ(mkv.audio_tracks[0].channels, 2);
  EXPECT_TRUE(mkv.audio_tracks[0].is_default);
  ASSERT_EQ(mkv.subtitle_tracks.size(), 1u);
  EXPECT_EQ(mkv.subtitle_tracks[0].index, 2);
  EXPECT_EQ(mkv.subtitle_tracks[0].codec, "subrip");
  EXPECT_EQ(mkv.subtitle_tracks[0].channels, 0);
  ASSERT_EQ(mkv.chapters.size(), 1u);
  EXPECT_EQ(mkv.chapters[0].title, "Opening");
  EXPECT_EQ(mkv.chapters[0].end_ms, 1500);

  files::Node song = Put("song.mp4", Made("song.mp4"));
  // The mime claims video, yet the only picture is the cover, so what ffprobe finds overrides the
  // type and kind becomes "audio".
  Metadata audio = service->Probe(stop_, As(song, "video/mp4")).value();
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.video_codec, "");
  EXPECT_EQ(audio.audio_tracks.size(), 1u);

  // What was stored reads back the same.
  Metadata cached = service->Cached(tree_.BlobAccess(song.id).value().blob.id).value();
  // Comparing the JSON forms covers each field that value_from writes, without naming them one by
  // one.
  EXPECT_EQ(boost::json::value_from(cached), boost::json::value_from(audio));
}

TEST_F(ProbeTest, OggIsSoundUnlessAFilmIsFound) {
  // Both files use the same container, so only the Theora stream can tell the film from the song.
  Shell("ffmpeg -nostdin -y -f lavfi -i sine=duration=1 -c:a libvorbis song.ogg && "
        "ffmpeg -nostdin -y -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -f lavfi -i sine=duration=1 "
        "-c:v libtheora -c:a libvorbis film.ogg");
  auto service = NewService(RealTools());
  files::Node song = Put("song.ogg", Made("song.ogg"));
  // This type says neither audio nor video, so the kinds expected below have to come from the
  // streams.
  ASSERT_EQ(song.mime, "application/ogg");
  EXPECT_EQ(service->Probe(stop_, song).value().kind, "audio");
  files::Node film = Put("film.ogg", Made("film.ogg"));
  const Metadata meta = service->Probe(stop_, film).value();
  EXPECT_EQ(meta.kind, "video");
  EXPECT_EQ(meta.video_codec, "theora");
}

TEST_F(ProbeTest, OneRowPerContentProbedAgainOnlyWhenNothingWasRead) {
  Shell(testing::kMp4);
  const std::string clip = Made("clip.mp4");
  files::Node first = Put("a.mp4", clip);
  files::Node second = Put("b.mp4", clip);

  // Without ffprobe nothing is read; once it is there the row is replaced.
  EXPECT_EQ(NewService({})->Probe(stop_, first).value().probed_with, "none");
  // A second service over the same database and tree, so it meets the "none" row that the first
  // one stored.
  auto service = NewService(Recording());
  EXPECT_EQ(service->Probe(stop_, first).value().probed_with, "ffprobe");
  EXPECT_EQ(service->Probe(stop_, second).value().video_codec, "h264");
  // The one run replaced the "none" row for a.mp4; b.mp4 has the same bytes and was answered from
  // that row.
  EXPECT_EQ(Runs(), 1) << "identical content shares one row";

  // A row from a ".bin" copy of other content must not make it "other" for good.
  files::Node copy = Put("c.bin", clip + "x");
  Metadata other = service->Probe(stop_, As(copy, "application/octet-stream")).value();
  EXPECT_EQ(other.kind, "other");
  EXPECT_EQ(other.probed_with, "none");
  // Asked about as "other", the copy starts no program, so the count stays at 1.
  EXPECT_EQ(Runs(), 1);
  // Same content, now asked about as video: the stored "none" does not stand in the way, and this
  // is the second run.
  Metadata video = service->Probe(stop_, As(copy, "video/mp4")).value();
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.probed_with, "ffprobe");

  files::Node pdf = Put("doc.pdf", "%PDF-1.4\n%%EOF\n");
  Metadata doc = service->Probe(stop_, pdf).value();
  EXPECT_EQ(doc.kind, "other");
  EXPECT_EQ(doc.probed_with, "none");
  EXPECT_EQ(Runs(), 2) << "no program runs for a PDF";
  EXPECT_TRUE(service->Probe(stop_, As(pdf, "inode/directory")).has_value());
}

TEST_F(ProbeTest, EncryptedContentIsProbedThroughTheFeedAndPlaylistsFetchNothing) {
  // Comes before the first Put, so the uploads go into an encrypting store and there is no plain
  // file whose path ffprobe could be given.
  Encrypt();
  Shell(testing::kMp4);
  auto service = NewService(RealTools());
  Metadata clip = service->Probe(stop_, Put("clip.mp4", Made("clip.mp4"))).value();
  EXPECT_EQ(clip.probed_with, "ffprobe");
  EXPECT_EQ(clip.video_codec, "h264");

  // A listener standing for an outside address that a playlist names.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname reads it back so that the playlists can
  // name it.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept is needed: the kernel completes connections into the backlog by itself, so even one
  // attempt would make the socket readable for the poll below.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // An HLS playlist and an ffconcat script, both uploaded as .mp4. Encrypted input has to allow
  // http for the feed, so the protocol list alone would not stop these fetches; leaving hls and
  // concat out of the format list does.
  for (const std::string& playlist :
       {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "/a.ts\n#EXT-X-ENDLIST\n",
        "ffconcat version 1.0\nfile '" + url + "/b.mp4'\n"}) {
    Metadata posing = service->Probe(stop_, Put("p" + std::to_string(playlist.size()) + ".mp4", playlist)).value();
    EXPECT_EQ(posing.probed_with, "none") << playlist;
  }
  pollfd pending{listener, POLLIN, 0};
  // Probe has returned for both playlists by now, so a timeout of 0 is enough: the result is 0
  // when no connection is queued.
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "nothing connected to the address the playlists name";
  ::close(listener);
}

TEST(ParseProbeOutput, MapsFfprobeJson) {
  Metadata m{.kind = "video"};
  // Odd values on purpose: "800x" is no number and gives bitrate 0, the encoder tag is dropped,
  // and of the two real video streams the first one supplies the codec.
  ASSERT_TRUE(ParseProbeOutput(R"({"format":{"format_name":"mov,mp4,m4a","duration":"12.3456","bit_rate":"800x",
      "tags":{"TITLE":"T","encoder":"e","Genre":"g"}},
      "streams":[{"index":0,"codec_type":"video","codec_name":"png","disposition":{"attached_pic":1}},
                 {"index":1,"codec_type":"video","codec_name":"h264","width":4,"height":2,"r_frame_rate":"0/0"},
                 {"index":2,"codec_type":"video","codec_name":"hevc","r_frame_rate":"25/1"},
                 {"index":3,"codec_type":"data"}],
      "chapters":[{"start_time":"x","end_time":"1.9999","tags":{"title":"c"}}]})",
                               m));
  EXPECT_EQ(m.container, "mov");
  // 12.3456 s is 12345.6 ms, and the fraction is cut off rather than rounded. In the same way the
  // chapter end of 1.9999 s gives 1999.
  EXPECT_EQ(m.duration_ms, 12345);
  EXPECT_EQ(m.bitrate, 0);
  EXPECT_EQ(m.tags, (std::map<std::string, std::string>{{"genre", "g"}, {"title", "T"}}));
  EXPECT_EQ(m.video_codec, "h264") << "the cover picture never counts";
  // A rate of 0/0 must not turn into a division by zero, and the 25/1 of the later hevc stream is
  // not borrowed.
  EXPECT_EQ(m.frame_rate, 0);
  ASSERT_EQ(m.chapters.size(), 1u);
  // An unreadable start time counts as 0 and does not cost the chapter.
  EXPECT_EQ(m.chapters[0].start_ms, 0);
  EXPECT_EQ(m.chapters[0].end_ms, 1999);

  Metadata rate{.kind = "video"};
  ASSERT_TRUE(ParseProbeOutput(R"({"streams":[{"codec_type":"video","codec_name":"h264","r_frame_rate":"25/1"}]})", rate));
  EXPECT_EQ(rate.frame_rate, 25);
  // "[]" is valid JSON but not an object; the others do not parse at all. Each must be reported as
  // a failure.
  for (const char* bad : {"", "[]", "{", "not json"}) {
    Metadata none{.kind = "video"};
    EXPECT_FALSE(ParseProbeOutput(bad, none)) << bad;
  }
}

// TZ for the length of a test.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned. An
    // empty optional records that TZ was not set.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    // An unset TZ has to be unset again: an empty value would not mean the same thing to the C
    // library as none.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ProbeTest, ImagesGiveHeaderOrientationCaptureTimeAndCameraTags) {
  SKIP_WITHOUT("exiv2");
  SKIP_WITHOUT("vips");
  // POSIX counts offsets west of Greenwich as positive, so "UTC-2" is the +02:00 seen in taken_at
  // below.
  LocalZone zone("UTC-2");  // two hours ahead of UTC
  Shell("ffmpeg -nostdin -f lavfi -i color=black:size=40x30 -frames:v 1 plain.jpg && cp plain.jpg six.jpg && cp plain.jpg nine.jpg && vips black a.png 7 5 && "
        "vips black a.gif 3 2 && vips black a.webp 9 8");
  // The capture time is written without any offset, so the expected one can only come from the
  // local zone.
  Shell("exiv2 -M'set Exif.Image.Orientation 6' -M'set Exif.Photo.DateTimeOriginal 2023:07:14 18:02:11' "
        "-M'set Exif.Image.Make \"Canon\"' -M'set Exif.Photo.FNumber 28/10' -M'set Exif.Photo.ISOSpeedRatings 100 200' six.jpg");
  // Exif defines orientations 1 to 8; 9 lies outside and is expected to read as 0, just like a
  // picture with no orientation.
  Shell("exiv2 -M'set Exif.Image.Orientation 9' nine.jpg");
  // Built with no tools at all, which shows that reading images does not depend on ffprobe.
  auto service = NewService({});

  Metadata plain = service->Probe(stop_, Put("plain.jpg", Made("plain.jpg"))).value();
  EXPECT_EQ(plain.container, "jpeg");
  EXPECT_EQ(plain.probed_with, "image");
  EXPECT_EQ(plain.width, 40);
  EXPECT_EQ(plain.height, 30);
  EXPECT_TRUE(plain.tags.empty());
  EXPECT_EQ(plain.orientation, 0);

  Metadata six = service->Probe(stop_, Put("six.jpg", Made("six.jpg"))).value();
  EXPECT_EQ(six.orientation, 6);
  // Keys are in lower case, a fraction stays as "28/10" and several values become a bracketed
  // list. Orientation is absent because it has its own field.
  EXPECT_EQ(six.tags, (std::map<std::string, std::string>{{"fnumber", "28/10"},
                                                          {"isospeedratings", "[100,200]"},
                                                          {"make", "Canon"},
                                                          {"taken_at", "2023-07-14T18:02:11+02:00"}}));
  EXPECT_EQ(service->Probe(stop_, Put("nine.jpg", Made("nine.jpg"))).value().orientation, 0);

  struct Case {
    const char* file;
    const char* container;
    int64_t width;
  };
  for (const Case& c : {Case{"a.png", "png", 7}, Case{"a.gif", "gif", 3}, Case{"a.webp", "webp", 9}}) {
    Metadata m = service->Probe(stop_, Put(c.file, Made(c.file))).value();
    EXPECT_EQ(m.container, c.container);
    EXPECT_EQ(m.width, c.width);
  }
  // Not one of the four formats, or not whole: nothing read, no failure.
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
  for (const std::string& bad : {svg, std::string("%PDF-1.4\n"), Made("plain.jpg").substr(0, 20)}) {
    // The size in the name keeps the three uploads apart. The kind stays "image" because it
    // follows the mime given here, even though nothing could be read.
    Metadata m = service->Probe(stop_, As(Put("x" + std::to_string(bad.size()) + ".png", bad), "image/png")).value();
    EXPECT_EQ(m.probed_with, "none") << bad;
    EXPECT_EQ(m.kind, "image");
  }
}

}  // namespace
}  // namespace tallowmere::media
