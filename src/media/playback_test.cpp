/*
 * Checks the playback service from both ends: plain helpers and Decide run against tables of
 * cases, while the streaming tests have ffmpeg generate short clips, store them with Put and play
 * them back. In those tests a node usually goes through Probe, then Decide, and the resulting
 * decision is handed to Stream, so the mode is asserted before anything is streamed. The bytes
 * land in a Writer, are saved in the work directory and are read back with ffprobe or ffmpeg. Two
 * writers defined here misbehave on purpose, one stalling and one leaving, to show what happens to
 * slots and child processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "kernel/fs.h"
#include "kernel/text.h"
#include "media/test_fixture.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

// Builds a node in memory without storing content, which is enough for Decide and Subtitles; tests
// that read a file get their node from Put instead. The default id is shared, so nodes that appear
// together in a list need ids of their own.
files::Node NodeOf(std::string name, std::string mime, std::string id = "n1") {
  files::Node node;
  node.id = std::move(id);
  node.kind = "file";
  node.name = std::move(name);
  node.mime = std::move(mime);
  return node;
}

// A ready-made decision that lets Stream be tried on a cut file without probing it first.
Decision Remux() { return {.mode = "remux", .content_type = "video/mp4", .seekable = false, .kind = "video"}; }

// Containers are named as ReadFormat stores them, by the first of ffprobe's comma-separated names:
// an MP4 is "mov", and both MKV and WebM are "matroska". An empty codec stands for a stream that
// is not there.
Metadata Probed(std::string container, std::string video, std::string audio, std::string kind = "video") {
  return {.kind = std::move(kind),
          .container = std::move(container),
          .video_codec = std::move(video),
          .audio_codec = std::move(audio),
          .probed_with = "ffprobe"};
}

TEST(SRTToVTT, CuesLoseTheirNumbersAndTimingCommasWhateverTheLineEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The comma in "Hello, world" has to survive while those in the timing lines turn into dots.
  const std::string two_cues = "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello, world\n\n"
                               "00:00:03.000 --> 00:00:04.000\n<i>Bye</i>\nnow\n\n";
  // Only a blank line ends a cue. Where it is missing, the second number and its timing stay as
  // text of the first cue, comma included. The number is dropped only in front of a timing line,
  // so a lone "42" is kept as text. Empty input still yields the WEBVTT header, which makes it a
  // valid file without cues.
  for (const Case& c : {
           Case{"crlf", "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello, world\r\n\r\n2\r\n00:00:03,000 --> "
                        "00:00:04,000\r\n<i>Bye</i>\r\nnow\r\n",
                two_cues},
           Case{"bom and padding", "\xEF\xBB\xBF\n\n1\n00:00:01,000 --> 00:00:02,500\nHello, world\n\n\n\n"
                                   "  2\n00:00:03,000 --> 00:00:04,000\n<i>Bye</i>\nnow\n\n\n",
                two_cues},
           Case{"empty", "", "WEBVTT\n\n"},
           Case{"lone carriage returns stay", "1\n00:00:01,000 --> 00:00:02,000\na\rb\n",
                "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\rb\n\n"},
           Case{"no blank lines", "1\n00:00:01,000 --> 00:00:02,000\na\n2\n00:00:03,000 --> 00:00:04,000\nb",
                "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na\n2\n00:00:03,000 --> 00:00:04,000\nb\n\n"},
           Case{"a lone number is text", "42", "WEBVTT\n\n42\n\n"},
       }) {
    EXPECT_EQ(SRTToVTT(c.in), c.out) << c.name;
  }
}

TEST(SubtitleSuffix, OnlyFilesNamedForTheVideo) {
  struct Case {
    const char* video;
    const char* sibling;
    std::optional<std::string> rest;
  };
  // The result is what remains of the sibling's name, in lower case, once the video's stem and the
  // subtitle extension are taken off. An empty string means the names match exactly, while nullopt
  // means the file does not belong to the video. "Episode 10" starts with "Episode 1", but the
  // next character is a digit rather than a separator, so it is refused; "Movies" fails in the
  // same way on its letter.
  for (const Case& c : {Case{"Movie.mkv", "Movie.en.srt", ".en"}, Case{"Movie.mkv", "movie.SRT", ""},
                        Case{"Movie.mkv", "Movie - German.vtt", " - german"}, Case{"Movie.mkv", "Movie_fr.srt", "_fr"},
                        Case{"Movie.mkv", "Trailer.srt", std::nullopt},
                        Case{"Episode 1.mkv", "Episode 10.en.srt", std::nullopt},
                        Case{"Movie.mkv", "Movies.srt", std::nullopt}, Case{"Movie.mkv", "Movie.en.txt", std::nullopt},
                        Case{"Movie", "Movie.srt", ""}}) {
    EXPECT_EQ(SubtitleSuffix(c.video, c.sibling), c.rest) << c.video << " / " << c.sibling;
  }
}

TEST(TrackIndex, OnlyADecimalAfterThePrefix) {
  EXPECT_EQ(TrackIndex("track:3"), 3);
  EXPECT_EQ(TrackIndex("track:0"), 0);
  // Trailing letters, signs, spaces and numbers too large for the integer are refused outright
  // instead of being read in part.
  for (const char* bad : {"track:", "track:abc", "track:1x", "track:-", "track:-8", "node:3", "track: 1", "track:99999999999999999999"}) {
    EXPECT_EQ(TrackIndex(bad), std::nullopt) << bad;
  }
}

class PlaybackTest : public testing::MediaTest {
 protected:
  // Process ids of this process's children whose command line names `text`.
  static std::vector<pid_t> ChildrenNaming(const std::string& text) {
    // The match goes by command line alone: it must contain both the given text and the word
    // ffmpeg.
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Process directories in /proc have names made of digits only; the other entries are
      // skipped, which also keeps stoi below from throwing on them.
      if (!std::ranges::all_of(name, ::isdigit)) continue;
      // A process can end between the listing and this read, so a missing file is passed over
      // rather than failing the test.
      auto cmdline = ReadFileIfExists(entry.path() / "cmdline");
      if (!cmdline || !*cmdline) continue;
      // The kernel separates arguments with NUL bytes; as spaces they read like an ordinary
      // command line.
      std::ranges::replace(**cmdline, '\0', ' ');
      if ((*cmdline)->find(text) != std::string::npos && (*cmdline)->find("ffmpeg") != std::string::npos) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }
  // With csv=p=0 ffprobe prints bare values, one line per stream, so a video with mono sound gives
  // "h264" and then "aac,1". Each call overwrites probe.txt.
  std::string Probe(const std::string& file, const std::string& entries) {
    Shell("ffprobe -v error " + entries + " -of csv=p=0 " + file + " > probe.txt");
    return std::string(TrimAsciiSpace(Made("probe.txt")));
  }
  // A default-constructed token has no source behind it, so work that is given this one is never
  // cancelled.
  std::stop_token stop_;
};

TEST_F(PlaybackTest, DecideFollowsTheBrowserSetsAndNeverReencodesVideo) {
  // The two services differ only in whether an ffmpeg path is set, and that alone turns the WMA
  // song from a transcode into a download.
  auto with = NewService({.FFmpeg = "/usr/bin/ffmpeg"});
  auto without = NewService({});
  struct Case {
    const char* name;
    files::Node node;
    std::optional<Metadata> meta;
    bool ffmpeg;
    // Filled by position in the table: mode, content type, the reason given to the user, whether
    // it is seekable, and the kind.
    Decision want;
  };
  const files::Node mp4 = NodeOf("a.mp4", "video/mp4");
  const files::Node mkv = NodeOf("a.mkv", "video/x-matroska");
  const files::Node avi = NodeOf("a.avi", "video/avi");
  const files::Node wma = NodeOf("a.wma", "audio/x-ms-wma");
  const files::Node webm = NodeOf("a.webm", "video/webm");
  // Metadata whose probed_with is "none" counts as unprobed, like no metadata, and the node's type
  // then decides: an MP4 plays directly, an MKV is remuxed. The video codec picks the target
  // container, so H.264 with AC-3 goes to MP4 with AAC, and VP8 with AC-3 to WebM with Opus.
  // MPEG-2 video stays a download even with ffmpeg at hand. An MP4 holding only sound is
  // transcoded as audio but keeps the kind of its type, whereas an Ogg file with a Theora stream
  // becomes a video although its metadata says audio.
  for (const Case& c : {
           Case{"mp4", mp4, Probed("mov", "h264", "aac"), true, {"direct", "video/mp4", "", true, "video"}},
           Case{"mkv aac", mkv, Probed("matroska", "h264", "aac"), true,
                {"remux", "video/mp4", "matroska container is not playable in browsers; remuxing without re-encoding",
                 false, "video"}},
           Case{"mkv ac3", mkv, Probed("matroska", "h264", "ac3"), true,
                {"remux", "video/mp4", "ac3 audio is converted to AAC; video is passed through", false, "video"}},
           Case{"mkv unprobed", mkv, Metadata{.kind = "video", .probed_with = "none"}, true,
                {"remux", "video/mp4", "container not playable in browsers", false, "video"}},
           Case{"avi unprobed", avi, std::nullopt, true,
                {"remux", "video/mp4", "container not playable in browsers", false, "video"}},
           Case{"mkv unprobed no ffmpeg", mkv, std::nullopt, false,
                {"download", "video/x-matroska", "container not playable in browsers and FFmpeg is not installed",
                 true, "video"}},
           Case{"mp4 unprobed", mp4, std::nullopt, false, {"direct", "video/mp4", "", true, "video"}},
           Case{"mpeg2", NodeOf("a.mpg", "video/mpeg"), Probed("mpeg", "mpeg2video", "mp2"), true,
                {"download", "video/mpeg", "mpeg2video video needs transcoding, which is not enabled on this server",
                 true, "video"}},
           Case{"wma", wma, Probed("asf", "", "wmav2", "audio"), true,
                {"transcode_audio", "audio/mp4", "wmav2 is not playable in browsers", false, "audio"}},
           Case{"wma no ffmpeg", wma, Probed("asf", "", "wmav2", "audio"), false,
                {"download", "audio/x-ms-wma", "asf//wmav2 needs conversion and FFmpeg is not installed", true,
                 "audio"}},
           Case{"mp4 of sound only", mp4, Probed("mov", "", "ac3", "audio"), true,
                {"transcode_audio", "audio/mp4", "ac3 is not playable in browsers", false, "video"}},
           Case{"silent webm", webm, Probed("matroska", "vp8", ""), false, {"direct", "video/webm", "", true, "video"}},
           Case{"webm opus", webm, Probed("matroska", "vp9", "opus"), true, {"direct", "video/webm", "", true, "video"}},
           Case{"webm vorbis", webm, Probed("matroska", "av1", "vorbis"), true,
                {"direct", "video/webm", "", true, "video"}},
           Case{"webm sound only", NodeOf("a.weba", "audio/webm"), Probed("matroska", "", "opus", "audio"), true,
                {"direct", "audio/webm", "", true, "audio"}},
           Case{"webm named but h264", webm, Probed("matroska", "h264", "aac"), true,
                {"remux", "video/mp4", "matroska container is not playable in browsers; remuxing without re-encoding",
                 false, "video"}},
           Case{"mkv of webm codecs", mkv, Probed("matroska", "vp9", "opus"), true,
                {"remux", "video/webm",
                 "matroska container is not playable in browsers; remuxing into WebM without re-encoding", false,
                 "video"}},
           Case{"mkv vp8 ac3", mkv, Probed("matroska", "vp8", "ac3"), true,
                {"remux", "video/webm", "ac3 audio is converted to Opus; video is passed through", false, "video"}},
           Case{"ogg song", NodeOf("a.ogg", "application/ogg"), Probed("ogg", "", "vorbis", "audio"), true,
                {"direct", "application/ogg", "", true, "audio"}},
           Case{"ogg unprobed", NodeOf("a.opus", "application/ogg"), std::nullopt, true,
                {"direct", "application/ogg", "", true, "audio"}},
           Case{"ogg film", NodeOf("a.ogv", "application/ogg"), Probed("ogg", "theora", "vorbis", "audio"), true,
                {"download", "application/ogg",
                 "theora video needs transcoding, which is not enabled on this server", true, "video"}},
           Case{"image", NodeOf("a.jpg", "image/jpeg"), std::nullopt, true,
                {"download", "image/jpeg", "not a media file", true, "image"}},
       }) {
    const Decision got = (c.ffmpeg ? with : without)->Decide(c.node, c.meta);
    // Comparing the JSON forms checks the fields together and shows both decisions in full on a
    // mismatch.
    EXPECT_EQ(boost::json::value_from(got), boost::json::value_from(c.want)) << c.name;
  }
}

TEST_F(PlaybackTest, SubtitlesListFilesNamedForTheVideoAndTextTracks) {
  auto service = NewService({.FFmpeg = "/usr/bin/ffmpeg"});
  const files::Node video = NodeOf("Episode 1.mkv", "video/x-matroska", "v");
  // Of these, "a", "b" and "e" belong to the video. "b" differs only in case, "c" belongs to
  // episode 10, and "e" shows that the language may follow a dash as well as a dot.
  std::vector<files::Node> siblings = {NodeOf("Episode 1.en.srt", "text/plain", "a"),
                                       NodeOf("episode 1.srt", "text/plain", "b"),
                                       NodeOf("Episode 10.en.srt", "text/plain", "c"),
                                       NodeOf("Trailer.srt", "text/plain", "d"),
                                       NodeOf("Episode 1 - de.vtt", "text/vtt", "e")};
  // A folder may carry a subtitle's name and must still not be offered.
  siblings.push_back(NodeOf("Episode 1.fr.srt", "", "f"));
  siblings.back().kind = "folder";
  Metadata meta = Probed("matroska", "h264", "aac");
  // The label prefers the title, then the language, then the stream's index, as tracks 2, 3 and 5
  // show. Track 4 holds pictures rather than text, so it cannot become WebVTT and is left out.
  meta.subtitle_tracks = {{.index = 2, .codec = "subrip", .language = "eng", .title = "Director"},
                          {.index = 3, .codec = "ass", .language = "ger"},
                          {.index = 4, .codec = "hdmv_pgs_subtitle", .language = "fre"},
                          {.index = 5, .codec = "mov_text"}};
  auto sources = service->Subtitles(video, siblings, meta);
  // Files come first in the order of the siblings, then the embedded tracks. The language key is
  // absent when none is known. File languages are the two letters from the name, while track
  // languages are passed on as the container gives them.
  EXPECT_EQ(boost::json::value_from(sources), boost::json::parse(R"json([
    {"id": "node:a", "label": "EN (file)", "language": "en"},
    {"id": "node:b", "label": "Subtitles (file)"},
    {"id": "node:e", "label": "DE (file)", "language": "de"},
    {"id": "track:2", "label": "Director (embedded)", "language": "eng"},
    {"id": "track:3", "label": "GER (embedded)", "language": "ger"},
    {"id": "track:5", "label": "Track 5 (embedded)"}])json"));
  // Without ffmpeg nothing can be extracted.
  EXPECT_EQ(NewService({})->Subtitles(video, siblings, meta).size(), 3u);
}

TEST_F(PlaybackTest, RemuxCopiesTheVideoAndConvertsTheSoundToAac) {
  // The clip has H.264 video as stream 0, mono AC-3 as stream 1 and stereo MP2 as stream 2. The
  // differing channel counts reveal later which sound track was taken.
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i sine=duration=3 "
        "-f lavfi -i sine=frequency=300:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 "
        "-map 0:v -map 1:a -map 2:a -c:a:0 ac3 -ac:a:0 1 -c:a:1 mp2 -ac:a:1 2 clip.mkv");
  auto service = NewService(RealTools());
  // The plain round has to come first, because Encrypt changes the fixture and is not undone
  // between rounds.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    if (encrypted) Encrypt();
    files::Node node = Put(encrypted ? "sealed.mkv" : "clip.mkv", Made("clip.mkv"));
    const Decision decision = service->Decide(node, service->Probe(stop_, node).value());
    ASSERT_EQ(decision.mode, "remux");
    // -1 leaves the choice of track to the service, which is expected to take the first one; 2 is
    // a stream index within the file, not a count of sound tracks.
    for (int64_t audio : {int64_t{-1}, int64_t{2}}) {
      StringWriter out;
      ASSERT_TRUE(service->Stream(stop_, out, node, audio, decision));
      testutil::WriteFile(work_.path() / "out.mp4", out.str());
      // Fragmented: a movie fragment box follows the empty moov.
      EXPECT_NE(out.str().find("moof"), std::string::npos);
      // One channel proves that stream 1 was converted, two that stream 2 was.
      EXPECT_EQ(Probe("out.mp4", "-show_entries stream=codec_name,channels"),
                audio < 0 ? "h264\naac,1" : "h264\naac,2");
      // With -c copy the hash covers the compressed packets, not decoded pictures, so equal hashes
      // show that the video was passed through and not encoded again.
      Shell("ffmpeg -nostdin -v error -i clip.mkv -map 0:v -c copy -f streamhash -hash md5 - > in.hash && "
            "ffmpeg -nostdin -v error -i out.mp4 -map 0:v -c copy -f streamhash -hash md5 - > out.hash");
      EXPECT_EQ(Made("in.hash"), Made("out.hash"));
    }
  }
  // Every stream gave its slot back.
  std::vector<Service::Slot> all;
  // The vector keeps the slots held while the loop goes on, so it only completes if they can all
  // be had at the same time.
  for (int64_t i = 0; i < service->Slots(); ++i) all.push_back(service->AcquireSlot(stop_).value());
}

// A player that takes the first bytes and then pauses until it is let go.
class PausedPlayer final : public Writer {
 public:
  // Blocks inside Write, which keeps the stream open and its slot taken. The wait lets go of the
  // mutex, so Started and Release can run meanwhile, and a Release that came earlier makes it
  // return at once. It then fails instead of accepting the data, so that Stream ends without
  // sending the rest of the film.
  Status Write(std::string_view) override {
    std::unique_lock lock(mu_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return Fail(Error::Msg("player went away"));
  }
  // True only after the first Write, that is once the stream has really produced bytes.
  bool Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags, which the streaming thread and the test thread share.
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

TEST_F(PlaybackTest, StreamsHaveSlotsOfTheirOwnAndLeaveTheShortJobsTheirs) {
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i sine=duration=3 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 film.mkv");
  auto service = NewService(RealTools());
  files::Node film = Put("film.mkv", Made("film.mkv"));
  const Decision decision = service->Decide(film, service->Probe(stop_, film).value());
  ASSERT_EQ(decision.mode, "remux");
  ASSERT_GE(service->StreamSlots(), service->Slots());

  // Held by pointer so that a player stays at its address while the vector grows, since the
  // running threads keep raw pointers to it.
  std::vector<std::unique_ptr<PausedPlayer>> players;
  std::vector<std::jthread> streams;
  // Releases the players when a failed ASSERT leaves the test early. Locals are destroyed in
  // reverse order, so this runs before the threads are joined, and the players are destroyed last.
  // Without it the join would wait for players that nobody lets go.
  struct LetGo {
    std::vector<std::unique_ptr<PausedPlayer>>& players;
    ~LetGo() {
      for (auto& player : players) player->Release();
    }
  };
  for (int64_t i = 0; i < service->StreamSlots(); ++i) {
    players.push_back(std::make_unique<PausedPlayer>());
    // The pointer is copied into the lambda, because the loop may have added more players before
    // the thread gets to run. The result is dropped, as a paused player ends its stream with an
    // error.
    streams.emplace_back([&, player = players.back().get()] { (void)service->Stream(stop_, *player, film, -1, decision); });
  }
  LetGo let_go{players};
  // A started thread need not have its slot yet. Waiting for first bytes from each stream makes
  // sure that all slots are taken before the counts are checked.
  for (auto& player : players) ASSERT_TRUE(testutil::Eventually([&] { return player->Started(); }));
  EXPECT_EQ(service->OpenStreams(), service->StreamSlots());

  // One stream more is refused at once rather than queued...
  StringWriter out;
  auto refused = service->Stream(stop_, out, film, -1, decision);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyStreams));
  // ...while a poster still gets a slot of the short jobs.
  std::stop_source given_up;
  // Bounds the wait for the poster: after 30 seconds the token is stopped, so a thumbnail stuck
  // behind the streams fails the test rather than hanging it. The predicate is never true, so only
  // the time limit or the thread's own stop request wakes it. Its destructor makes that request at
  // the end of the test, which spares a passing run the full wait.
  std::jthread deadline([&](std::stop_token ended) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait_for(lock, ended, 30s, [] { return false; });
    given_up.request_stop();
  });
  auto poster = service->Thumbnail(given_up.get_token(), film, 160);
  ASSERT_TRUE(poster) << poster.error().Message();
  EXPECT_TRUE(service->ReadThumbnail(*poster));

  // Releasing has to come before clear, which joins the threads. The stop request sent by a
  // jthread's destructor would not help, because the lambdas do not take that token.
  for (auto& player : players) player->Release();
  streams.clear();
  EXPECT_EQ(service->OpenStreams(), 0) << "every stream gave its slot back";
}

TEST_F(PlaybackTest, WebmCodecsInMatroskaAreRemuxedIntoWebm) {
  // WebM does not admit AC-3, so this pairing forces the sound to be converted while the VP8 video
  // can be copied.
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 "
        "-c:v libvpx -deadline realtime -b:v 200k -c:a ac3 vp8.mkv");
  auto service = NewService(RealTools());
  files::Node node = Put("vp8.mkv", Made("vp8.mkv"));
  const Decision decision = service->Decide(node, service->Probe(stop_, node).value());
  ASSERT_EQ(decision.mode, "remux");
  ASSERT_EQ(decision.content_type, "video/webm");
  StringWriter out;
  ASSERT_TRUE(service->Stream(stop_, out, node, -1, decision));
  testutil::WriteFile(work_.path() / "out.webm", out.str());
  EXPECT_EQ(Probe("out.webm", "-show_entries stream=codec_name"), "vp8\nopus");
  EXPECT_NE(out.str().substr(0, 64).find("webm"), std::string::npos);  // the EBML document type
}

TEST_F(PlaybackTest, StreamsStartWhereTheyAreAskedTo) {
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a ac3 film.mkv && "
        "ffmpeg -nostdin -y -f lavfi -i sine=duration=4 -c:a wmav2 song.wma");
  auto service = NewService(RealTools());
  files::Node film = Put("film.mkv", Made("film.mkv"));
  files::Node song = Put("song.wma", Made("song.wma"));
  // Probe takes the kind from the node's type, so it has to name an audio type for the song to be
  // handled as one.
  song.mime = "audio/x-ms-wma";
  // Copied video starts at the key frame before the time (one a second here).
  struct Case {
    // Bounds for the seconds of sound in the output, which show where the stream began.
    files::Node node;
    int64_t start_ms;
    double least, most;  // seconds left from there
  };
  // All sources last 4 seconds. Copied video can only begin at a key frame, so from 3000 ms
  // between one and two seconds may be left, hence 0.8 to 2.2. The song is re-encoded and can
  // start at the exact time: from 2500 ms there are 1.5 seconds left, with 0.2 of tolerance.
  for (const Case& c : {Case{film, 0, 3.8, 4.2}, Case{film, 3000, 0.8, 2.2}, Case{song, 2500, 1.3, 1.7}}) {
    SCOPED_TRACE(c.node.name + " from " + std::to_string(c.start_ms));
    const Decision decision = service->Decide(c.node, service->Probe(stop_, c.node).value());
    StringWriter out;
    ASSERT_TRUE(service->Stream(stop_, out, c.node, -1, decision, c.start_ms));
    testutil::WriteFile(work_.path() / "out.mp4", out.str());
    // Decodes the sound to nowhere and lets ffmpeg log how much time it got through, which
    // measures the real length instead of trusting a duration in the header.
    Shell("ffmpeg -nostdin -v error -i out.mp4 -map 0:a -f null - -progress progress.txt");
    const std::string progress = Made("progress.txt");
    // The progress file holds a block per report, so the last entry is the final time.
    const size_t at = progress.rfind("out_time_us=");
    ASSERT_NE(at, std::string::npos) << progress;
    // Skips the 12 characters of "out_time_us="; stod stops at the line end, and the division
    // turns microseconds into seconds.
    const double seconds = std::stod(progress.substr(at + 12)) / 1e6;
    EXPECT_GE(seconds, c.least);
    EXPECT_LE(seconds, c.most);
  }
}

TEST_F(PlaybackTest, AudioIsTranscodedAndOtherModesRunNothing) {
  Shell("ffmpeg -nostdin -y -f lavfi -i sine=duration=2 -c:a wmav2 song.wma");
  auto service = NewService(RealTools());
  files::Node node = Put("song.wma", Made("song.wma"));
  node.mime = "audio/x-ms-wma";
  const Decision decision = service->Decide(node, service->Probe(stop_, node).value());
  ASSERT_EQ(decision.mode, "transcode_audio");
  StringWriter out;
  // The song has a single stream, so track 7 does not exist, yet the transcode is expected to
  // succeed.
  ASSERT_TRUE(service->Stream(stop_, out, node, 7, decision));
  testutil::WriteFile(work_.path() / "out.m4a", out.str());
  EXPECT_EQ(Probe("out.m4a", "-show_entries stream=codec_name"), "aac");

  // A direct decision runs no ffmpeg.
  Tools none = RealTools();
  // With a path that cannot be started, any attempt to run ffmpeg would give a different error
  // from the ErrNotPlayable expected below.
  none.FFmpeg = "/nonexistent/ffmpeg";
  auto refusing = NewService(none);
  for (int round = 0; round < 3; ++round) {
    auto direct = refusing->Stream(stop_, out, node, -1, {.mode = "direct"});
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().Is(ErrNotPlayable));
  }
  // Here the decision does need ffmpeg and no path is set, which is reported as an error of its
  // own.
  auto missing = NewService({})->Stream(stop_, out, node, -1, decision);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoFFmpeg));
}

TEST_F(PlaybackTest, SubtitleVttExtractsTracksAndConvertsFilesUpToTheirCap) {
  // The doubled backslashes leave the escapes for the shell's printf to expand. In the resulting
  // file the video is stream 0 and the subtitles are stream 1, hence "track:1" below.
  Shell("printf '1\\n00:00:00,500 --> 00:00:01,500\\nHello, there\\n' > s.srt && "
        "ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -i s.srt -map 0:v -map 1:s "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s srt subs.mkv");
  auto service = NewService(RealTools());
  files::Node video = Put("subs.mkv", Made("subs.mkv"));
  StringWriter vtt;
  ASSERT_TRUE(service->SubtitleVTT(stop_, video, "track:1", std::nullopt, vtt));
  EXPECT_TRUE(vtt.str().starts_with("WEBVTT")) << vtt.str();
  // ffmpeg leaves out the hours of a WebVTT time when they are zero, whereas SRTToVTT keeps them
  // as they were written.
  EXPECT_NE(vtt.str().find("00:00.500 --> 00:01.500\nHello, there"), std::string::npos) << vtt.str();

  // The text alone is 9 MiB, which puts the file above the cap of 8 MiB.
  std::string big = "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + std::string(9 << 20, 'x');
  files::Node srt = Put("subs.srt", big);
  StringWriter converted;
  ASSERT_TRUE(service->SubtitleVTT(stop_, video, "node:" + srt.id, srt, converted));
  // The cap counts bytes of the source, including the number and timing lines, and the excess is
  // cut off without an error.
  EXPECT_EQ(converted.str(), SRTToVTT(big.substr(0, 8 << 20)));
  // A file that is WebVTT already comes back byte for byte: its CRLF and the comma in its text
  // stay.
  files::Node own = Put("subs.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\r\n1,2\n");
  StringWriter kept;
  ASSERT_TRUE(service->SubtitleVTT(stop_, video, "node:" + own.id, own, kept));
  EXPECT_EQ(kept.str(), "WEBVTT\n\n00:01.000 --> 00:02.000\r\n1,2\n");
  // The bytes E9 and E8 are Latin-1 letters and not valid UTF-8 here. Each is replaced by U+FFFD,
  // which is EF BF BD in UTF-8, so the output is valid text.
  files::Node latin1 = Put("latin1.srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9 cr\xE8me\n");
  StringWriter replaced;
  ASSERT_TRUE(service->SubtitleVTT(stop_, video, "node:" + latin1.id, latin1, replaced));
  EXPECT_EQ(replaced.str(), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nCaf\xEF\xBF\xBD cr\xEF\xBF\xBDme\n\n");

  // Covers a malformed index, a negative one, a track the file lacks, a node id without a node,
  // and an unknown prefix. The caller sees the same kind of error for each.
  for (const char* bad : {"track:abc", "track:-1", "track:9", "node:", "other"}) {
    StringWriter out;
    Status got = service->SubtitleVTT(stop_, video, bad, std::nullopt, out);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrSubtitles)) << bad << ": " << got.error().Message();
  }
  StringWriter out;
  auto missing = NewService({})->SubtitleVTT(stop_, video, "track:1", std::nullopt, out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoFFmpeg));
}

// Fails its first write after some bytes and ends the request, as a
// browser tab closed mid-stream does.
class LeavingClient final : public Writer {
 public:
  // Accepts data until 4096 bytes have arrived in total, then refuses this and every later write.
  // The stop is requested before the failure is returned, so Stream finds the request already
  // cancelled when it sees the error. The refused chunk is counted in received_ as well.
  Status Write(std::string_view data) override {
    received_ += data.size();
    if (received_ < 4096) return {};
    leave_.request_stop();
    return Fail(Error::Msg("client went away"));
  }
  std::stop_source leave_;
  size_t received_ = 0;
};

TEST_F(PlaybackTest, AClientThatLeavesEndsFfmpegAndIsNoError) {
  // Twenty seconds of video make the output far larger than the 4096 bytes the client takes, so it
  // leaves in the middle of the stream.
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=20:size=320x240:rate=25 -f lavfi -i sine=duration=20 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 long.mkv");
  auto service = NewService(RealTools());
  files::Node node = Put("long.mkv", Made("long.mkv"));
  const Decision decision = service->Decide(node, service->Probe(stop_, node).value());
  LeavingClient client;
  // Success is the expected result even though the writer returned an error, because the request
  // itself was stopped.
  EXPECT_TRUE(service->Stream(client.leave_.get_token(), client, node, -1, decision));
  EXPECT_GE(client.received_, 4096u);
  // The content is stored unencrypted here, so the blob's path identifies the ffmpeg process that
  // was reading it.
  const std::string blob_file = tree_.BlobAccess(node.id).value().path.string();
  // Checked once without waiting: Stream must have ended its ffmpeg by the time it returns.
  EXPECT_EQ(ChildrenNaming(blob_file), std::vector<pid_t>{});

  // A cut file fails with ffmpeg's own words, or streams what it holds.
  const std::string whole = Made("long.mkv");
  // Half the file may stream in part or fail, so its result is not asserted; the point is that the
  // call returns. 600 bytes are too few to hold anything playable and must give an error.
  for (size_t cut : {whole.size() / 2, size_t{600}}) {
    files::Node part = Put("cut" + std::to_string(cut) + ".mkv", whole.substr(0, cut));
    StringWriter out;
    Status streamed = service->Stream(stop_, out, part, -1, Remux());
    if (cut == 600) {
      ASSERT_FALSE(streamed);
      EXPECT_TRUE(streamed.error().Message().starts_with("media: ffmpeg: exit status 1: ")) << streamed.error().Message();
      // Something has to follow the prefix, so ffmpeg's own message reached the caller and not
      // just its exit status.
      EXPECT_GT(streamed.error().Message().size(), std::string_view("media: ffmpeg: exit status 1: ").size());
    }
  }
}

}  // namespace
}  // namespace tallowmere::media
