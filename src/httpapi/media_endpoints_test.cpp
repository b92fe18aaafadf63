/*
 * Sends requests to the media endpoints over a real file tree, database and media service, with
 * ffmpeg, vips and small shell scripts as the outside tools. A typical test makes its input with
 * Shell in the work folder, stores it as a node with AliceFile, asks through Get or As, and checks
 * status, headers and body. UseTools builds the service and then the server over it, so a test
 * changes tools by calling it again while the stored nodes stay. Tests that need a slow or paused
 * reader put the same handler behind a listening socket. Alice owns most files; Bob shows what a
 * share, a group or no right at all opens.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "db/time.h"
#include "http/fixture_test.h"
#include "httpapi/files_fixture.h"
#include "media/image.h"
#include "media/media.h"
#include "testutil/testutil.h"

namespace tallowmere::httpapi {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Call;
using testing::Member;
using testing::Received;

class MediaEndpointTest : public testing::FilesApiTest {
 protected:
  MediaEndpointTest() : alice_(SignedIn("alice")), bob_(SignedIn("bob")) {}

  void SetUp() override {
    // A skip in SetUp also skips the test body, so without ffmpeg none of these tests run, not
    // even those that only store positions.
    SKIP_WITHOUT("ffmpeg");
    UseTools(media::FindTools("", ""));
  }

  // Starts over with a new service on the same database, store and tree. Whatever a test set on
  // the old service, such as StreamIdleLimit or the clock, is gone afterwards, so call this first
  // and adjust media_ after it.
  void UseTools(media::Tools tools) {
    media_ = media::Service::New(*db_.pool, store_, tree_, std::move(tools), 2);
    server_ = MakeServer([this](Deps& deps) {
      deps.files = &tree_;
      deps.media = media_.get();
    });
  }

  // Runs a shell line in the fixture folder; fails the test when it fails.
  void Shell(const std::string& line) {
    // The parentheses put a whole chain of commands under one cd and one redirect; without them
    // only the last command would be silenced. A failure shows just the line, since the tools'
    // output is thrown away. ASSERT_EQ leaves this helper alone: the test is marked failed but
    // goes on.
    const std::string command = "cd '" + work_.path().string() + "' && (" + line + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << line;
  }
  std::string Made(const std::string& name) { return testutil::ReadFile(work_.path() / name); }

  files::Node AliceFile(const std::string& name, const std::string& content) {
    return MustFile(alice_, Root(alice_).id, name, content);
  }
  Received Get(const Member& member, const std::string& path) { return As(member, Call("GET", path)); }
  Received PutPosition(const Member& member, const std::string& id, const std::string& body) {
    return As(member, Call("PUT", "/api/v1/media/" + id + "/position").Body(body));
  }
  // Grants exactly the given capabilities on one node. The tests rely on view, preview and play
  // being separate: view alone opens neither a thumbnail nor a document preview.
  void ShareWithBob(const files::Node& node, authz::Capability caps) {
    auto shared = tree_.Share("", "", {.subject = SubjectOf(alice_), .node_id = node.id, .username = "bob",
                                       .capabilities = caps});
    ASSERT_TRUE(shared) << shared.error().Message();
  }
  static json::value Body(const Received& r) { return json::parse(r.body); }
  // A string comes back without the quotes that serialize would add. Other kinds come back as
  // JSON, so a wrong type shows up as a readable mismatch instead of an exception.
  static std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }
  // Takes what follows the last colon of the problem type: "a:b:not_found" gives "not_found".
  // Without a colon, rfind gives npos, adding 1 wraps to 0, and the whole text is returned. A body
  // that is not JSON throws and so fails the test.
  static std::string Code(const Received& r) {
    json::value body = json::parse(r.body);
    const std::string type(body.at("type").as_string());
    return type.substr(type.rfind(':') + 1);
  }

  // H.264 picture with AC-3 sound in Matroska: the picture can be kept but the sound has to become
  // AAC, which makes this the remux case. The picture is stream 0 and the sound stream 1, and the
  // audio parameter counts the same way.
  static constexpr const char* kMkv =
      "ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 clip.mkv";
  // The same picture with AAC sound in MP4, which plays as it is and so makes the direct case.
  static constexpr const char* kMp4 =
      "ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac clip.mp4";

  testutil::TempDir work_;
  // The server gets only a raw pointer to this service, so replacing it means making server_
  // again, as UseTools does.
  std::unique_ptr<media::Service> media_;
  Member alice_, bob_;
};

TEST_F(MediaEndpointTest, ThumbnailsComeAtTheAskedSizeToWhomMayPreview) {
  SKIP_WITHOUT("vips");
  media::InitImages();
  Shell("vips black photo.jpg 2000 1500");
  files::Node photo = AliceFile("photo.jpg", Made("photo.jpg"));
  struct Case {
    const char* query;
    int width;
  };
  // A size that is no number is treated like a missing one and gives the default width of 320; it
  // is not refused.
  for (const Case& c : {Case{"?size=640", 640}, Case{"?size=abc", 320}, Case{"", 320}}) {
    Received r = Get(alice_, "/api/v1/media/" + photo.id + "/thumbnail" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    testutil::WriteFile(work_.path() / "t.jpg", r.body);
    // The width is read back from the JPEG itself. The shell's test exits non-zero on a mismatch,
    // which Shell turns into a failure.
    Shell("test \"$(vipsheader -f width t.jpg)\" = " + std::to_string(c.width));
  }
  // Bytes 0 to 1 are two bytes, and a JPEG starts with ff d8, so the range is checked against
  // known content.
  Received ranged = As(alice_, Call("GET", "/api/v1/media/" + photo.id + "/thumbnail").With("Range", "bytes=0-1"));
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "\xff\xd8");

  // No preview right and no such node read the same.
  ShareWithBob(photo, authz::kView);
  for (const std::string& id : {photo.id, std::string("nonexistent")}) {
    Received r = Get(bob_, "/api/v1/media/" + id + "/thumbnail");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Code(r), "not_found");
  }
  // A file that its owner may preview but that has no picture is also a 404, told apart from a
  // hidden node only by its code.
  files::Node text = AliceFile("notes.txt", "hello");
  Received none = Get(alice_, "/api/v1/media/" + text.id + "/thumbnail");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Code(none), "no_thumbnail");
}

// Alice's request makes the thumbnail and Bob's gets the same bytes under the same ETag: the
// picture is shared between users while the right to it is judged for each request.
TEST_F(MediaEndpointTest, ACachedThumbnailComesWithValidatorsToWhomMayStillPreviewIt) {
  SKIP_WITHOUT("vips");
  media::InitImages();
  Shell("vips black photo.jpg 800 600");
  files::Node photo = AliceFile("photo.jpg", Made("photo.jpg"));
  ShareWithBob(photo, authz::kView | authz::kPreview);
  const std::string path = "/api/v1/media/" + photo.id + "/thumbnail";
  const Received made = Get(alice_, path);
  ASSERT_EQ(made.status, 200) << made.body;
  const Received cached = Get(bob_, path);
  ASSERT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(cached.body, made.body);
  const std::string etag(cached.headers.Get("ETag"));
  EXPECT_TRUE(etag.starts_with('"') && etag.ends_with('"')) << etag;
  EXPECT_EQ(made.headers.Get("ETag"), etag);
  EXPECT_FALSE(cached.headers.Get("Last-Modified").empty());
  // Sending the ETag back gives 304 with an empty body, so the browser keeps its copy.
  const Received again = As(bob_, Call("GET", path).With("If-None-Match", etag));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // The cache answers only whom the file still lets see it.
  auto shares = tree_.SharedByMe(alice_.user.id);
  // Exactly one share must exist, or front() might be some other share and Bob would keep his.
  ASSERT_TRUE(shares && shares->size() == 1u);
  ASSERT_TRUE(tree_.Unshare(shares->front().id, "", "", SubjectOf(alice_)));
  EXPECT_EQ(Get(bob_, path).status, 404);
  // A recorded infection outranks the cached picture, even for the owner. The refusal carries no
  // ETag, as it is not the picture the tag stands for.
  ASSERT_TRUE(tree_.RecordScan(photo.id, photo.blob_id, "infected", "Eicar-Test-Signature"));
  const Received quarantined = Get(alice_, path);
  EXPECT_EQ(quarantined.status, 423);
  EXPECT_EQ(Code(quarantined), "quarantined");
  EXPECT_TRUE(quarantined.headers.Get("ETag").empty());
}

// Group membership is changed straight in the database, with no call that could tell the service
// about it. The changed answer on the very next request therefore shows that membership is looked
// up again and not remembered with the thumbnail.
TEST_F(MediaEndpointTest, ACachedThumbnailFollowsGroupsAndTheTrashFromTheNextRequest) {
  SKIP_WITHOUT("vips");
  media::InitImages();
  Shell("vips black photo.jpg 800 600");
  const std::string now = db::Now();
  ASSERT_TRUE(db_.pool->Exec("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('family', 'Family', ?, ?)",
                             now, now));
  // Used twice, to join and to come back after the row is deleted.
  auto join = [&] {
    ASSERT_TRUE(db_.pool->Exec("INSERT INTO group_members (group_id, user_id) VALUES ('family', ?)", bob_.user.id));
  };
  join();
  const files::Node album = MustFolder(alice_, Root(alice_).id, "Album");
  const files::Node photo = MustFile(alice_, album.id, "photo.jpg", Made("photo.jpg"));
  // The share is on the folder and names a group, so Bob's right to the photo has to be found
  // through both its parent and his membership.
  ASSERT_TRUE(tree_.Share("", "", {.subject = SubjectOf(alice_), .node_id = album.id, .group_id = "family",
                                   .capabilities = authz::kView | authz::kPreview}));
  const std::string path = "/api/v1/media/" + photo.id + "/thumbnail";
  // The owner asks first so that the thumbnail is already made when Bob asks.
  ASSERT_EQ(Get(alice_, path).status, 200);
  EXPECT_EQ(Get(bob_, path).status, 200) << "cached, through the group's share of the folder";
  ASSERT_TRUE(db_.pool->Exec("DELETE FROM group_members WHERE user_id = ?", bob_.user.id));
  EXPECT_EQ(Get(bob_, path).status, 404) << "out of the group";
  join();
  EXPECT_EQ(Get(bob_, path).status, 200) << "back in the group";
  // Only the folder is trashed. The photo itself, the share and Bob's membership are untouched, so
  // his 404 can come only from a check of the folders above the photo.
  ASSERT_TRUE(tree_.Trash(album.id, SubjectOf(alice_), "", ""));
  EXPECT_EQ(Get(bob_, path).status, 404) << "below a folder in the trash";
  EXPECT_EQ(Get(alice_, path).status, 200) << "the owner still sees her trash";
}

TEST_F(MediaEndpointTest, PlaybackAnswersTheDecisionSubtitlesPositionAndWhereToStream) {
  Shell(kMkv);
  Shell(kMp4);
  files::Node mkv = AliceFile("Episode 1.mkv", Made("clip.mkv"));
  files::Node mp4 = AliceFile("clip.mp4", Made("clip.mp4"));
  files::Node en = AliceFile("Episode 1.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  // "Episode 10" begins with the text "Episode 1", so matching by bare prefix would list this file
  // too. The video's name must be followed by a dot.
  AliceFile("Episode 10.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nOther\n");

  Received remux = Get(alice_, "/api/v1/media/" + mkv.id + "/playback");
  ASSERT_EQ(remux.status, 200) << remux.body;
  json::value body = Body(remux);
  EXPECT_EQ(body.at("decision").at("mode"), "remux");
  EXPECT_EQ(body.at("metadata").at("container"), "matroska");
  // The raw strings need the json delimiter because the label contains a parenthesis followed by a
  // quote, which would end a plain raw string early. Comparing the whole array also shows that
  // Episode 10's file is not in it.
  EXPECT_EQ(body.at("subtitles"), json::parse(R"json([{"id": "node:)json" + en.id +
                                              R"json(", "label": "EN (file)", "language": "en"}])json"));
  EXPECT_EQ(Text(body.at("stream_url")), "/api/v1/media/" + mkv.id + "/stream");
  EXPECT_FALSE(body.as_object().contains("position"));

  // 1000 of 2000 ms is half way: far enough in to be stored and too early to count as finished.
  ASSERT_EQ(PutPosition(alice_, mkv.id, R"({"position_ms": 1000, "duration_ms": 2000})").status, 204);
  json::value again = Body(Get(alice_, "/api/v1/media/" + mkv.id + "/playback"));
  EXPECT_EQ(again.at("position").at("position_ms"), 1000);
  EXPECT_EQ(again.at("position").at("duration_ms"), 2000);

  // A file that plays directly is pointed at the content route, so its bytes do not pass through
  // ffmpeg.
  json::value direct = Body(Get(alice_, "/api/v1/media/" + mp4.id + "/playback"));
  EXPECT_EQ(direct.at("decision").at("mode"), "direct");
  EXPECT_EQ(direct.at("subtitles"), json::array());
  EXPECT_EQ(Text(direct.at("stream_url")), "/api/v1/content/" + mp4.id + "?mode=stream");

  // A share of the video alone opens none of its folder's subtitle files.
  ShareWithBob(mkv, authz::kView | authz::kPlay);
  Received shared = Get(bob_, "/api/v1/media/" + mkv.id + "/playback");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(Body(shared).at("subtitles"), json::array());
  // Bob knows the id of the subtitle file but has no right to it. He gets the same 422 as for a
  // source that does not belong to the video.
  Received sibling = Get(bob_, "/api/v1/media/" + mkv.id + "/subtitles?source=node:" + en.id);
  EXPECT_EQ(sibling.status, 422);
  // Once the subtitle file itself is shared, it appears in the list and can be fetched, so both
  // routes follow the same right.
  ShareWithBob(en, authz::kView | authz::kPlay);
  EXPECT_EQ(Body(Get(bob_, "/api/v1/media/" + mkv.id + "/playback")).at("subtitles").as_array().size(), 1u);
  EXPECT_EQ(Get(bob_, "/api/v1/media/" + mkv.id + "/subtitles?source=node:" + en.id).status, 200);
}

TEST_F(MediaEndpointTest, StreamRemuxesOrRedirectsAndAnswersAFailureBeforeOutput) {
  Shell(kMkv);
  Shell(kMp4);
  files::Node mkv = AliceFile("clip.mkv", Made("clip.mkv"));
  files::Node mp4 = AliceFile("clip.mp4", Made("clip.mp4"));

  // The stream route also works for a file that needs no conversion: it sends the player on to the
  // content route with a 307.
  Received redirect = Get(alice_, "/api/v1/media/" + mp4.id + "/stream");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.Get("Location"), "/api/v1/content/" + mp4.id + "?mode=stream");

  // Without a choice the only sound track is taken; 1 names that track by its stream index.
  for (const char* audio : {"", "?audio=1"}) {
    Received r = Get(alice_, "/api/v1/media/" + mkv.id + "/stream" + audio);
    ASSERT_EQ(r.status, 200) << audio;
    EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), "none");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    testutil::WriteFile(work_.path() / "out.mp4", r.body);
    // ffprobe prints one codec to a line and tr turns the line ends into commas, so "h264" and
    // "aac" become "h264,aac,". The AC-3 sound has become AAC. The doubled backslash leaves \n for
    // tr to read.
    Shell("test \"$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 out.mp4 | tr '\\n' ,)\" = h264,aac,");
  }
  // What names no sound track, or no time, is the caller's mistake.
  for (const char* query : {"?audio=x", "?audio=0", "?audio=2", "?audio=-1", "?start_ms=-5", "?start_ms=1.5",
                            "?start_ms=", "?start_ms=soon&audio=1"}) {
    Received r = Get(alice_, "/api/v1/media/" + mkv.id + "/stream" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(Code(r), "bad_request") << query;
    if (std::string_view(query).starts_with("?audio")) {
      EXPECT_EQ(Text(Body(r).at("detail")), "audio must be the index of one of the sound tracks: 1.") << query;
    }
  }

  // An ffmpeg that fails before writing anything: the status says so.
  media::Tools failing = media::FindTools("", "");
  // /bin/false exits with 1 and writes nothing, so no part of a 200 has been sent and the answer
  // can still become a 500. Only ffmpeg is replaced; the other tools stay as found.
  failing.FFmpeg = "/bin/false";
  UseTools(failing);
  Received failed = Get(alice_, "/api/v1/media/" + mkv.id + "/stream");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Code(failed), "internal_error");
  EXPECT_NE(log_.str().find("exit status 1"), std::string::npos);
  UseTools({});
  Received missing = Get(alice_, "/api/v1/media/" + mkv.id + "/stream");
  EXPECT_EQ(missing.status, 307);  // unprobed and no ffmpeg: a download
}

// The client sends its request and then does not read. The socket buffers fill, writing stalls,
// and only the idle limit can end the stream. A real connection is needed, since a response
// collected in memory never stalls.
TEST_F(MediaEndpointTest, AStreamWhoseClientStopsReadingEndsAfterTheIdleLimit) {
  // Noise does not compress: far more than the sockets' buffers hold.
  Shell("ffmpeg -nostdin -y -f lavfi -i 'nullsrc=s=320x240:r=25,geq=random(1)*255:128:128' -t 8 "
        "-c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -an film.mkv");
  files::Node film = AliceFile("film.mkv", Made("film.mkv"));
  // Set after SetUp has built the service and before the request, and short enough to keep the
  // test quick.
  media_->StreamIdleLimit = 300ms;
  http::testing::TestServer listener(server_->Handler());
  http::testing::RawConnection paused(listener.Port());
  paused.Send("GET /api/v1/media/" + film.id + "/stream HTTP/1.1\r\nHost: files.example\r\nAuthorization: Bearer " +
              alice_.token + "\r\n\r\n");
  // Wait for the stream to open first. Without this step the count of 0 checked next could be the
  // one from before the request arrived, and the test would prove nothing.
  ASSERT_TRUE(testutil::Eventually([&] { return media_->OpenStreams() == 1; }));
  EXPECT_TRUE(testutil::Eventually([&] { return media_->OpenStreams() == 0; })) << "the paused stream was ended";

  std::string received;
  EXPECT_TRUE(paused.ReadUntilClosed(&received, 10s));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received.substr(0, 200);
  EXPECT_LT(received.size(), Made("film.mkv").size()) << "cut, not finished";
  // A zero-length chunk ends a chunked body. Leaving it out tells the client that the body was cut
  // short.
  EXPECT_FALSE(received.ends_with("\r\n0\r\n\r\n")) << "a cut response never reads as complete";
}

TEST_F(MediaEndpointTest, AStreamSendsWhatFfmpegWroteWithoutWaitingForMore) {
  Shell(kMkv);
  files::Node mkv = AliceFile("clip.mkv", Made("clip.mkv"));
  // Writes the stream's header, then nothing until the test says so.
  const auto go = work_.path() / "go";
  const auto script = work_.path() / "ffmpeg";
  // Ignores its arguments and acts as an ffmpeg that pauses half way. The "--" ends printf's
  // options, so "-rest" is printed as text and not read as a flag.
  testutil::WriteFile(script, "#!/bin/sh\nprintf stream-header\nwhile [ ! -e '" + go.string() +
                                  "' ]; do sleep 0.05; done\nprintf -- -rest\n");
  // The script is started as a program, so it needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  media::Tools tools = media::FindTools("", "");
  tools.FFmpeg = script.string();
  UseTools(tools);
  http::testing::TestServer listener(server_->Handler());
  http::testing::RawConnection player(listener.Port());
  player.Send("GET /api/v1/media/" + mkv.id + "/stream HTTP/1.1\r\nHost: files.example\r\nAuthorization: Bearer " +
              alice_.token + "\r\n\r\n");
  // The file "go" does not exist yet, so the script is still looping here. A server that held
  // output back until more came, or until ffmpeg ended, would let the ten seconds run out and the
  // header would be missing.
  const std::string first = player.ReadUntil("stream-header", 10s);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  EXPECT_NE(first.find("stream-header"), std::string::npos) << "sent while ffmpeg still runs";
  // Creating the file lets the script finish. Reading up to the last chunk then shows that the
  // paused stream also ends as a complete response.
  testutil::WriteFile(go, "");
  const std::string rest = player.ReadUntil("\r\n0\r\n\r\n", 10s);
  EXPECT_NE(rest.find("-rest"), std::string::npos) << rest;
}

// Fills the three bounds in turn: the open streams, the running jobs and the queue for a job. The
// slots are held by the vectors and given back when their elements are destroyed.
TEST_F(MediaEndpointTest, StreamsAndThumbnailsPastTheirBoundsAreRefusedWithAWait) {
  Shell(kMkv);
  files::Node mkv = AliceFile("clip.mkv", Made("clip.mkv"));
  std::vector<media::Service::Slot> streams;
  for (int64_t i = 0; i < media_->StreamSlots(); ++i) streams.push_back(media_->AcquireStream().value());
  std::vector<media::Service::Slot> jobs;
  for (int64_t i = 0; i < media_->Slots(); ++i) jobs.push_back(media_->AcquireSlot({}).value());
  // Declared before the threads that take tokens from it, so it outlives them.
  std::stop_source leave;
  std::vector<std::jthread> waiters;
  for (int64_t i = 0; i < media_->QueueBound(); ++i) {
    // All job slots are taken, so each thread blocks in the queue until its token is stopped. Any
    // slot it got would be dropped at once.
    waiters.emplace_back([&] { (void)media_->AcquireSlot(leave.get_token()); });
  }
  // The queue must be full before the requests go out. A thumbnail request that still found room
  // would wait for a slot that nothing here gives back.
  ASSERT_TRUE(testutil::Eventually([&] { return media_->Waiting() == media_->QueueBound(); }));
  struct Case {
    std::string path;
    const char* code;
  };
  for (const Case& c : {Case{"/stream", "too_many_streams"}, Case{"/thumbnail", "busy"}}) {
    Received refused = Get(alice_, "/api/v1/media/" + mkv.id + c.path);
    EXPECT_EQ(refused.status, 503) << c.path;
    EXPECT_EQ(Code(refused), c.code);
    EXPECT_EQ(refused.headers.Get("Retry-After"), "5");
  }
  // Stop first, then clear: clear joins the threads, and a jthread's own stop request does not
  // reach the token they wait on. In the other order the join would hang while the job slots are
  // held.
  leave.request_stop();
  waiters.clear();
  // One freed stream slot is enough. The job slots are still all held, so a stream must not need
  // one.
  streams.pop_back();
  EXPECT_EQ(Get(alice_, "/api/v1/media/" + mkv.id + "/stream").status, 200);
}

TEST_F(MediaEndpointTest, AClientThatGivesUpWhileQueuedIsNoError) {
  Shell(kMkv);
  files::Node mkv = AliceFile("clip.mkv", Made("clip.mkv"));
  // The content need not be a real document, because the request ends before a converter would
  // read it.
  files::Node doc = AliceFile("letter.docx", "PK not really");
  media::Tools with_soffice = media::FindTools("", "");
  // With a converter set, the document route gets past its check for a missing one and goes on to
  // wait for a slot.
  with_soffice.Soffice = "/bin/true";
  UseTools(with_soffice);
  std::stop_source gone;
  // The token is stopped before the requests are sent, so each finds its client gone as soon as it
  // has to wait. That needs no second thread and no timing.
  gone.request_stop();
  std::vector<media::Service::Slot> jobs;
  for (int64_t i = 0; i < media_->Slots(); ++i) jobs.push_back(media_->AcquireSlot({}).value());
  for (const std::string& path : {"/api/v1/media/" + mkv.id + "/thumbnail", "/api/v1/media/" + doc.id + "/document"}) {
    Received r = As(alice_, Call("GET", path).StoppedBy(gone.get_token()));
    EXPECT_EQ(r.status, 503) << path;
  }
  // A client that leaves is ordinary, so it must show neither as an error nor as a warning. The
  // debug line is checked too, or a log that stayed silent would pass.
  const std::string log = log_.str();
  EXPECT_EQ(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"level\":\"WARN\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"level\":\"DEBUG\",\"msg\":\"media request ended while it waited\""), std::string::npos) << log;
}

// Each format is checked twice: once for what the playback decision says, and once for whether the
// stream route does the same.
TEST_F(MediaEndpointTest, EveryCommonFormatGetsAWayToPlay) {
  Shell("ffmpeg -nostdin -y -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 "
        "-c:v libvpx -deadline realtime -c:a libvorbis vp8.mkv && "
        "ffmpeg -nostdin -y -f lavfi -i sine=duration=2 -c:a libvorbis song.ogg && "
        "ffmpeg -nostdin -y -f lavfi -i sine=duration=2 -c:a libopus song.opus && "
        "ffmpeg -nostdin -y -f lavfi -i sine=duration=2 -c:a wmav2 song.wma && "
        "ffmpeg -nostdin -y -f lavfi -i sine=duration=2 -c:a flac song.mka");
  struct Case {
    const char* name;
    const char* mode;
    const char* content_type;
    const char* kind;
  };
  // Formats that share a kind can differ in treatment: Vorbis and Opus in Ogg play directly, while
  // WMA and FLAC in Matroska are turned into audio/mp4. VP8 with Vorbis only changes its
  // container, to WebM.
  for (const Case& c : {Case{"vp8.mkv", "remux", "video/webm", "video"},
                        Case{"song.ogg", "direct", "application/ogg", "audio"},
                        Case{"song.opus", "direct", "application/ogg", "audio"},
                        Case{"song.wma", "transcode_audio", "audio/mp4", "audio"},
                        Case{"song.mka", "transcode_audio", "audio/mp4", "audio"}}) {
    files::Node node = AliceFile(c.name, Made(c.name));
    Received playback = Get(alice_, "/api/v1/media/" + node.id + "/playback");
    ASSERT_EQ(playback.status, 200) << c.name << playback.body;
    const json::value decision = Body(playback).at("decision");
    EXPECT_EQ(decision.at("mode"), c.mode) << c.name;
    EXPECT_EQ(decision.at("content_type"), c.content_type) << c.name;
    EXPECT_EQ(decision.at("kind"), c.kind) << c.name;
    Received stream = Get(alice_, "/api/v1/media/" + node.id + "/stream");
    if (std::string_view(c.mode) == "direct") {
      EXPECT_EQ(stream.status, 307) << c.name;
      continue;
    }
    ASSERT_EQ(stream.status, 200) << c.name << stream.body;
    EXPECT_EQ(stream.headers.Get("Content-Type"), c.content_type) << c.name;
    // A body above 1000 bytes rules out a 200 that ffmpeg left empty or nearly so.
    EXPECT_GT(stream.body.size(), 1000u) << c.name;
  }
}

TEST_F(MediaEndpointTest, SubtitlesServeOnlyTheVideosOwnSourcesAsWebVtt) {
  Shell(kMkv);
  files::Node video = AliceFile("Movie.mkv", Made("clip.mkv"));
  // Starts with a UTF-8 byte order mark and uses CRLF line ends. The literal is split after \xBF
  // because a hex escape takes every hex digit that follows, so the 1 would become part of it.
  files::Node own = AliceFile("Movie.de.srt", "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nHallo, du\r\n");
  files::Node other_video = AliceFile("Movie 2.mkv", Made("clip.mkv"));
  files::Node text = AliceFile("Movie.txt", "not subtitles");
  // "Movies" begins with "Movie", but the next character is not a dot, so the file belongs to
  // another video.
  files::Node foreign = AliceFile("Movies.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
  // The name would fit, but the file lies in Bob's folder and Alice has no right to it.
  files::Node elsewhere = MustFile(bob_, Root(bob_).id, "Movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");

  Received r = Get(alice_, "/api/v1/media/" + video.id + "/subtitles?source=node:" + own.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=3600");
  // The byte order mark, the cue number and the carriage returns are gone. The comma in the times
  // has become a dot, while the comma in the spoken text stays.
  EXPECT_EQ(r.body, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHallo, du\n\n");
  // Other nodes, an empty node id, a track that is no number, a negative track and an empty source
  // all get the same answer, so the reply does not tell which of them exist.
  for (const std::string& source : std::vector<std::string>{"node:" + other_video.id, "node:" + text.id, "node:" + foreign.id, "node:" + elsewhere.id, "node:",
        std::string("track:abc"), std::string("track:-1"), std::string("")}) {
    Received bad = Get(alice_, "/api/v1/media/" + video.id + "/subtitles?source=" + source);
    EXPECT_EQ(bad.status, 422) << source;
    EXPECT_EQ(Code(bad), "bad_subtitles") << source;
  }
}

// No real video is needed, because the share watched is worked out from the position and duration
// in the body.
TEST_F(MediaEndpointTest, PositionsFollowTheWatchedShareWithoutOverflow) {
  files::Node video = AliceFile("clip.mp4", "not really a video");
  // value() throws when the lookup itself fails; an empty optional means that no row is stored.
  auto position = [&]() -> std::optional<media::Position> { return media_->GetPosition(alice_.user.id, video.id).value(); };
  struct Case {
    const char* body;
    int status;
    std::optional<std::pair<int64_t, bool>> stored;  // position and finished
  };
  // With 1200000 ms, 50000 is about 4% and is not kept, while 100000 is about 8% and is. 1140000
  // is exactly 95% and counts as finished; one millisecond less does not. A duration of 0 gives no
  // share to judge by, so the position is kept as unfinished. The largest 64-bit values must still
  // compare correctly, which multiplying before dividing would break. 1e3 is refused because it is
  // not written as an integer.
  for (const Case& c : {
           Case{R"({"position_ms": 100000, "duration_ms": 1200000})", 204, {{100000, false}}},
           Case{R"({"position_ms": 50000, "duration_ms": 1200000})", 204, std::nullopt},
           Case{R"({"position_ms": 1140000, "duration_ms": 1200000})", 204, {{1140000, true}}},
           Case{R"({"position_ms": 1139999, "duration_ms": 1200000})", 204, {{1139999, false}}},
           Case{R"({"position_ms": 700, "duration_ms": 0})", 204, {{700, false}}},
           Case{R"({"position_ms": 9223372036854775807, "duration_ms": 9223372036854775807})", 204,
                {{INT64_MAX, true}}},
           Case{R"({"position_ms": 100, "duration_ms": 9223372036854775807})", 204, std::nullopt},
           Case{R"({"position_ms": 5, "duration_ms": 10, "volume": 3})", 400, std::nullopt},
           Case{R"({"position_ms": -5, "duration_ms": 0})", 500, std::nullopt},
           Case{R"({"position_ms": 1e3, "duration_ms": 0})", 400, std::nullopt},
       }) {
    // Because a row exists beforehand, finding none afterwards shows that the request removed it,
    // not merely that it stored nothing.
    ASSERT_TRUE(media_->SetPosition(alice_.user.id, video.id, 0, 0));  // a known row before each case
    Received r = PutPosition(alice_, video.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (c.status != 204) continue;
    std::optional<media::Position> got = position();
    ASSERT_EQ(got.has_value(), c.stored.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->position_ms, c.stored->first) << c.body;
    EXPECT_EQ(got->finished, c.stored->second) << c.body;
  }
  // A duration of 0 is left out of the JSON, so a client does not take it for a real length.
  ASSERT_EQ(PutPosition(alice_, video.id, R"({"position_ms": 700, "duration_ms": 0})").status, 204);
  EXPECT_FALSE(json::value_from(*position()).as_object().contains("duration_ms"));
  // Play is needed, and the body is judged first.
  EXPECT_EQ(PutPosition(bob_, video.id, R"({"position_ms": 1, "duration_ms": 0})").status, 404);
  EXPECT_EQ(PutPosition(bob_, video.id, "{").status, 400);
}

TEST_F(MediaEndpointTest, ContinueWatchingListsUnfinishedViewableFilesNewestFirst) {
  auto now = std::chrono::system_clock::now();
  media_->SetClock([&] { return now; });
  auto watched = [&](const files::Node& node, int64_t position, int64_t duration) {
    // Each call moves the clock on by a second, so the rows have distinct times and newest first
    // has only one possible order.
    now += std::chrono::seconds(1);
    ASSERT_TRUE(media_->SetPosition(alice_.user.id, node.id, position, duration));
  };
  std::vector<files::Node> many;
  for (int i = 0; i < 52; ++i) many.push_back(AliceFile("v" + std::to_string(i) + ".mp4", "x" + std::to_string(i)));
  for (const files::Node& node : many) watched(node, 500, 1000);
  files::Node finished = AliceFile("done.mp4", "done");
  // 99% watched, so it counts as finished and must not be listed.
  watched(finished, 990, 1000);
  files::Node trashed = AliceFile("gone.mp4", "gone");
  watched(trashed, 500, 1000);
  ASSERT_TRUE(tree_.Trash(trashed.id, SubjectOf(alice_), "", ""));
  files::Node bobs = MustFile(bob_, Root(bob_).id, "bob.mp4", "bob");
  // Stored at the newest time, so this row is certain to be among those picked before rights are
  // checked.
  ASSERT_TRUE(media_->SetPosition(alice_.user.id, bobs.id, 500, 1000));  // no view right on it

  Received r = Get(alice_, "/api/v1/media/continue-watching");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value answer = Body(r);
  const json::array& items = answer.at("items").as_array();
  // 53 rows are unfinished and not in the trash. The newest 50 are Bob's file and v51 down to v3;
  // leaving his out afterwards gives 49. The finished and trashed files take up none of the 50, or
  // the last item would not be v3.
  ASSERT_EQ(items.size(), 49u);  // 50 rows, Bob's file left out
  EXPECT_EQ(Text(items[0].at("node").at("id")), many[51].id);
  EXPECT_EQ(items[0].at("position").at("position_ms"), 500);
  EXPECT_EQ(items[0].at("position").at("finished"), false);
  EXPECT_EQ(Text(items[48].at("node").at("id")), many[3].id);
  EXPECT_EQ(Body(Get(bob_, "/api/v1/media/continue-watching")), json::parse(R"({"items": []})"));
}

TEST_F(MediaEndpointTest, DocumentsArePreviewedInlineOrRefusedByKind) {
  const auto script = work_.path() / "soffice";
  // Writes a PDF unless the input says it is broken.
  testutil::WriteFile(script, "#!/bin/sh\ngrep -q broken \"${11}\" && { echo 'source file could not be loaded'; exit 1; }\n"
                              "printf '%%PDF-1.4 preview' > \"${10}/document.pdf\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The other tools stay empty, so this preview has to work with the converter alone.
  UseTools({.Soffice = script.string()});
  files::Node doc = AliceFile("report.docx", "a document");
  Received r = Get(alice_, "/api/v1/media/" + doc.id + "/document");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "%PDF-1.4 preview");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "inline");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());

  // The script looks for the word in the content, not in the name. The client gets a 422, while
  // the converter's own message goes to the log.
  files::Node broken = AliceFile("broken.docx", "broken");
  Received failed = Get(alice_, "/api/v1/media/" + broken.id + "/document");
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(Code(failed), "conversion_failed");
  EXPECT_NE(log_.str().find("document preview"), std::string::npos);
  EXPECT_NE(log_.str().find("source file could not be loaded"), std::string::npos);

  files::Node text = AliceFile("notes.txt", "plain");
  Received not_office = Get(alice_, "/api/v1/media/" + text.id + "/document");
  EXPECT_EQ(not_office.status, 415);
  EXPECT_EQ(Code(not_office), "not_document");
  UseTools({});
  // This file has no preview from before, so a converter is needed and its absence is reported.
  Received missing = Get(alice_, "/api/v1/media/" + broken.id + "/document");
  EXPECT_EQ(missing.status, 501);
  EXPECT_EQ(Code(missing), "converter_missing");
  // The preview of this file was made above, yet view alone does not open it.
  ShareWithBob(doc, authz::kView);
  EXPECT_EQ(Get(bob_, "/api/v1/media/" + doc.id + "/document").status, 404);
}

}  // namespace
}  // namespace tallowmere::httpapi
