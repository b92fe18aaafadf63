/*
 * Drives the content route through the whole HTTP API and checks the header helpers on their own.
 * The fixture signs in two members, alice and bob; a test puts files into their trees, may share
 * some with bob, requests them and compares status, headers and body. Expected tags and blob paths
 * are worked out here from the node, apart from the serving code. Some tests alter the store
 * between setup and request, by turning on encryption, replacing a file or damaging a blob on
 * disk, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blobs/blobs.h"
#include "files/files.h"
#include "httpapi/content_headers.h"
#include "httpapi/files_fixture.h"
#include "zipstream/test_reader.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Member;
using testing::Received;

// The two forms count differently: the fallback writes one "_" for a whole character, the encoded
// form one escape for each byte. In "Grüße.txt" ü and ß take two bytes each, which gives
// "Gr__e.txt" beside "%C3%BC%C3%9F". Invalid bytes count singly, so "\xff\xfe" gives two
// underscores and "%FF%FE".
TEST(ContentHeadersTest, NamesFallBackToAsciiAndKeepTheirUtf8Form) {
  struct Case {
    std::string name;
    std::string ascii;
    std::string disposition;
  };
  // The fallback goes unquoted only while it is a plain HTTP token. A space, slash, semicolon or
  // "@" forces the quotes, as in "x/y;z,?.txt", while control characters have already turned into
  // "_" and leave "tab_here_" bare.
  const Case cases[] = {
      {"report.pdf", "report.pdf", "attachment; filename=report.pdf; filename*=UTF-8''report.pdf"},
      {"Grüße.txt", "Gr__e.txt", "attachment; filename=Gr__e.txt; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"},
      {"a \"b\"\\c.txt", "a _b__c.txt", "attachment; filename=\"a _b__c.txt\"; filename*=UTF-8''a%20%22b%22%5Cc.txt"},
      {"x/y;z,?.txt", "x/y;z,?.txt", "attachment; filename=\"x/y;z,?.txt\"; filename*=UTF-8''x%2Fy%3Bz%2C%3F.txt"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@", "attachment; filename=\"keep-_.~$&+:=@\"; filename*=UTF-8''keep-_.~$&+:=@"},
      {"tab\there\x7f", "tab_here_", "attachment; filename=tab_here_; filename*=UTF-8''tab%09here%7F"},
      {"bad\xff\xfe.bin", "bad__.bin", "attachment; filename=bad__.bin; filename*=UTF-8''bad%FF%FE.bin"},
      {"日本", "__", "attachment; filename=__; filename*=UTF-8''%E6%97%A5%E6%9C%AC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiName(c.name), c.ascii) << c.name;
    EXPECT_EQ(ContentDisposition("attachment", c.name), c.disposition) << c.name;
  }
}

// Matching ignores case and whatever follows the type, so a charset parameter or the "+xml" ending
// makes no difference. A bare "html" and an empty type are no media types on the list and stay
// inactive.
TEST(ContentHeadersTest, ActiveContentIsWhatABrowserWouldRun) {
  for (const char* type : {"text/html", "text/html; charset=utf-8", "TEXT/HTML", "image/svg+xml", "application/xhtml+xml",
                           "application/xml", "text/xml"}) {
    EXPECT_TRUE(IsActiveContent(type)) << type;
  }
  for (const char* type : {"text/plain", "image/png", "application/pdf", "application/json", "", "html"}) {
    EXPECT_FALSE(IsActiveContent(type)) << type;
  }
}

class ContentEndpointTest : public testing::FilesApiTest {
 protected:
  ContentEndpointTest() : alice_(SignedIn("alice")), bob_(SignedIn("bob")) {}

  // The query is appended to the path as it stands, so a caller passes it with its leading "?".
  // The method can be replaced to send a HEAD through the same route.
  Received Get(const Member& member, const std::string& id, std::string query = "",
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
    Call call(method, "/api/v1/content/" + id + query);
    for (auto& [name, value] : headers) call.With(name, value);
    return As(member, call);
  }

  // A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded
  // and the test runs on without the share.
  void ShareWithBob(const files::Node& node, authz::Capability caps) {
    auto shared = tree_.Share("", "", {.subject = SubjectOf(alice_), .node_id = node.id, .username = "bob",
                                       .capabilities = caps});
    ASSERT_TRUE(shared) << shared.error().Message();
  }

  // The stored blob file behind a plain node.
  std::filesystem::path BlobFile(const files::Node& node) {
    // Blobs lie under two levels of folders named after the start of their hash: one that begins
    // with "abcd" is at blobs/ab/cd/ followed by the full hash. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    auto place = tree_.BlobLocation(node.blob_id);
    EXPECT_TRUE(place) << place.error().Message();
    return std::filesystem::path(place->volume_root) / "blobs" / place->sha256.substr(0, 2) /
           place->sha256.substr(2, 2) / place->sha256;
  }

  // Builds the expected tag by hand, so that a change of its format in the server shows up here.
  // Version 2 of a node whose id starts with "0a1b2c3d" gives "2-0a1b2c3d", and the double quotes
  // belong to the value.
  static std::string Tag(const files::Node& node) {
    return "\"" + std::to_string(node.version) + "-" + node.id.substr(0, 8) + "\"";
  }

  Member alice_, bob_;
};

TEST_F(ContentEndpointTest, DownloadCarriesTheHeadersThatKeepBrowsersSafe) {
  files::Node file = MustFile(alice_, Root(alice_).id, "Grüße.txt", "hello world");
  Received r = Get(alice_, file.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.headers.Get("Content-Type"), file.mime);
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=Gr__e.txt; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=0");
  EXPECT_EQ(r.headers.Get("ETag"), Tag(file));
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.Get("Content-Length"), "11");
  // The time depends on when the file was made, so only its presence is checked.
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());

  Received inline_view = Get(alice_, file.id, "?mode=inline");
  EXPECT_EQ(inline_view.headers.Get("Content-Disposition").substr(0, 7), "inline;");
  EXPECT_EQ(inline_view.headers.Get("Cache-Control"), "private, no-store");

  // Asking for inline display does not help active content: the request succeeds, but the type
  // becomes a generic one and the disposition turns into an attachment, so the script is saved
  // instead of run.
  files::Node page = MustFile(alice_, Root(alice_).id, "page.html", "<script>alert(1)</script>");
  Received html = Get(alice_, page.id, "?mode=inline");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(html.headers.Get("Content-Disposition").starts_with("attachment;"));
}

// Bob holds a different right on each file, and each mode is tried against rights that do and do
// not cover it. The share with kDownload alone also opens "inline", so that grant has to bring
// preview with it, while kPreview and kPlay do not open each other's mode.
TEST_F(ContentEndpointTest, EachModeNeedsItsOwnCapability) {
  files::Node previewed = MustFile(alice_, Root(alice_).id, "preview-only.txt", "p");
  files::Node played = MustFile(alice_, Root(alice_).id, "play-only.mp3", "m");
  files::Node downloadable = MustFile(alice_, Root(alice_).id, "download.txt", "d");
  ShareWithBob(previewed, authz::kView | authz::kPreview);
  ShareWithBob(played, authz::kView | authz::kPlay);
  ShareWithBob(downloadable, authz::kDownload);
  struct Case {
    const files::Node& node;
    const char* query;
    int status;
  };
  // Modes the server does not know, such as "preview" and "x", fall back to download: they fail on
  // the file that may only be previewed and succeed on the downloadable one.
  const Case cases[] = {
      {previewed, "?mode=inline", 200},   {previewed, "", 404},          {previewed, "?mode=download", 404},
      {previewed, "?mode=preview", 404},  {previewed, "?mode=stream", 404}, {played, "?mode=stream", 200},
      {played, "?mode=inline", 404},      {played, "", 404},             {downloadable, "", 200},
      {downloadable, "?mode=inline", 200}, {downloadable, "?mode=x", 200},
  };
  for (const Case& c : cases) {
    Received r = Get(bob_, c.node.id, c.query);
    EXPECT_EQ(r.status, c.status) << c.node.name << c.query << " " << r.body;
    if (c.status == 404) {
      // The refusal must carry the same error type as a missing item, or bob could learn that the
      // file exists.
      EXPECT_NE(r.body.find("urn:tallowmere:error:not_found"), std::string::npos) << r.body;
    }
  }
  // Tampered, unknown and folder ids answer like a missing right.
  for (const std::string& id : {std::string("not-an-id"), previewed.id + "x", std::string(36, '0')}) {
    // Alice owns the files of this test, so these refusals come from the ids and not from a lack
    // of rights.
    EXPECT_EQ(Get(alice_, id).status, 404) << id;
  }
  // Only the download mode turns a folder into an archive. With "inline" the request goes on to
  // open the folder as a file, and that has to fail as not found.
  files::Node folder = MustFolder(alice_, Root(alice_).id, "Album");
  EXPECT_EQ(Get(alice_, folder.id, "?mode=inline").status, 404);
}

// Plain and encrypted blobs go through the same ranged serving and must give
// the same bytes, ranges and validators.
TEST_F(ContentEndpointTest, PlainAndEncryptedContentAnswerRangesAndConditionsAlike) {
  // Different bytes, so that the store does not share one blob for both.
  std::string plain_data, sealed_data;
  // The step of 31 moves five letters on each time, a, f, k, p, and passes through all 26 before
  // it repeats. A slice taken at a wrong offset therefore differs from the expected one unless the
  // error is a multiple of 26.
  for (int i = 0; i < 300000; ++i) plain_data += static_cast<char>('a' + (i * 31) % 26);
  for (int i = 0; i < 300000; ++i) sealed_data += static_cast<char>('A' + (i * 17) % 26);
  files::Node plain = MustFile(alice_, Root(alice_).id, "plain.bin", plain_data);
  // Encryption applies to blobs stored from here on, so this has to stand between the two files.
  // The checks below make sure that one blob is sealed and the other is not; otherwise the loop
  // would test the same path twice.
  store_.SetEncryption(&ring_, true);
  files::Node sealed = MustFile(alice_, Root(alice_).id, "sealed.bin", sealed_data);
  ASSERT_TRUE(tree_.BlobAccess(sealed.id)->encrypted);
  ASSERT_FALSE(tree_.BlobAccess(plain.id)->encrypted);

  for (const auto& [node, data] : {std::pair{plain, plain_data}, std::pair{sealed, sealed_data}}) {
    SCOPED_TRACE(node.name);
    Received whole = Get(alice_, node.id);
    EXPECT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice.
    EXPECT_TRUE(whole.body == data);
    const std::string tag = std::string(whole.headers.Get("ETag"));
    EXPECT_EQ(tag, Tag(node));

    struct Case {
      std::vector<std::pair<std::string, std::string>> headers;
      int status;
      std::string body;
      std::string content_range;
    };
    // Both ends of a range are included, so 70000-200000 is 130001 bytes, and "-5" means the last
    // five, from 299995. The last byte is 299999, which puts a start at 300000 out of reach. A
    // stale If-Range drops the range and sends everything, while a stale If-Match refuses the
    // request.
    const Case cases[] = {
        {{{"Range", "bytes=0-0"}}, 206, data.substr(0, 1), "bytes 0-0/300000"},
        {{{"Range", "bytes=70000-200000"}}, 206, data.substr(70000, 130001), "bytes 70000-200000/300000"},
        {{{"Range", "bytes=-5"}}, 206, data.substr(299995), "bytes 299995-299999/300000"},
        {{{"Range", "bytes=300000-"}}, 416, "", "bytes */300000"},
        {{{"Range", "bytes=9-3"}}, 416, "", ""},
        {{{"If-None-Match", tag}}, 304, "", ""},
        {{{"If-None-Match", "\"0-00000000\""}}, 200, data, ""},
        {{{"If-Match", "\"1-stale000\""}}, 412, "", ""},
        {{{"If-Range", "\"1-stale000\""}, {"Range", "bytes=0-0"}}, 200, data, ""},
        {{{"If-Range", tag}, {"Range", "bytes=1-2"}}, 206, data.substr(1, 2), "bytes 1-2/300000"},
    };
    for (const Case& c : cases) {
      Received r = Get(alice_, node.id, "", c.headers);
      EXPECT_EQ(r.status, c.status) << c.headers[0].second;
      // For a 416 the empty body in the table is only a filler and is not compared.
      if (c.status != 416) {
        EXPECT_TRUE(r.body == c.body) << c.headers[0].second << ": " << r.body.size() << " bytes";
      }
      // An empty expected value means that the header must not be set, as for the whole answers
      // and the reversed range 9-3.
      EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.headers[0].second;
      EXPECT_FALSE(r.aborted);
    }

    // HEAD announces the full length and sends no bytes.
    Received head = Get(alice_, node.id, "", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Content-Length"), "300000");
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(ContentEndpointTest, HostileRangeHeadersCostBoundedWork) {
  files::Node file = MustFile(alice_, Root(alice_).id, "f.bin", std::string(10000, 'z'));
  std::string thousand = "bytes=";
  // Each range asks for two bytes, from "0-1" up to "9990-9991", 2000 bytes in all and less than
  // the file's 10000. They are therefore answered as separate parts, and the comma left at the end
  // must not spoil the header.
  for (int i = 0; i < 1000; ++i) thousand += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1) + ",";
  Received many = Get(alice_, file.id, "", {{"Range", thousand}});
  EXPECT_EQ(many.status, 206);
  // The announced length has to cover the boundaries and part headers as well as the file bytes.
  EXPECT_EQ(many.headers.Get("Content-Length"), std::to_string(many.body.size()));
  EXPECT_TRUE(many.headers.Get("Content-Type").starts_with("multipart/byteranges"));

  std::string overlapping = "bytes=";
  // A thousand copies of the full range would add up to ten million bytes for a file of ten
  // thousand.
  for (int i = 0; i < 1000; ++i) overlapping += "0-9999,";
  Received whole = Get(alice_, file.id, "", {{"Range", overlapping}});
  EXPECT_EQ(whole.status, 200);  // more than the file asked for: the file once
  EXPECT_EQ(whole.body.size(), 10000u);
}

TEST_F(ContentEndpointTest, ReplacedContentChangesTheTag) {
  files::Node file = MustFile(alice_, Root(alice_).id, "a.txt", "one");
  const std::string old_tag = Tag(file);
  EXPECT_EQ(Get(alice_, file.id, "", {{"If-None-Match", old_tag}}).status, 304);
  StringReader source("two");
  auto pending = store_.Receive(source, 1 << 20, 3, "");
  ASSERT_TRUE(pending);
  // Writing to the same name replaces the content and raises the version, while the node keeps its
  // id. The id half of the tag thus stays the same, and only the version tells a client that its
  // copy is old.
  auto replaced = tree_.CreateFile(Root(alice_).id, "a.txt", *pending, true, SubjectOf(alice_), "", "");
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->version, 2);
  Received again = Get(alice_, file.id, "", {{"If-None-Match", old_tag}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "two");
  EXPECT_EQ(again.headers.Get("ETag"), Tag(*replaced));
}

// A blob that breaks while it is read never reaches the client as a
// complete answer.
TEST_F(ContentEndpointTest, ContentThatFailsPartWayIsAborted) {
  const std::string data(1 << 20, 'q');
  store_.SetEncryption(&ring_, true);
  files::Node sealed = MustFile(alice_, Root(alice_).id, "sealed.bin", data);
  {
    // Opening for input and output keeps the existing bytes, where output alone would empty the
    // file. The inner block closes the stream, so the changed byte is on disk before the request
    // reads it.
    std::fstream blob(BlobFile(sealed), std::ios::in | std::ios::out | std::ios::binary);
    blob.seekp(900000);
    blob.put('\x01');
  }
  Received damaged = Get(alice_, sealed.id);
  // The status is sent before the reader reaches the damage near byte 900000 of about a million,
  // so it can no longer change. Only the broken connection tells the client that the content is
  // incomplete.
  EXPECT_EQ(damaged.status, 200);
  EXPECT_TRUE(damaged.aborted);
  EXPECT_GT(damaged.body.size(), 0u);
  EXPECT_LT(damaged.body.size(), data.size());
}

TEST_F(ContentEndpointTest, FolderDownloadsAsAZipThatOutsideReadersAccept) {
  SKIP_WITHOUT("unzip");
  files::Node trip = MustFolder(alice_, Root(alice_).id, "Trip ü");
  files::Node day = MustFolder(alice_, trip.id, "day 1");
  MustFile(alice_, trip.id, "notes.txt", "packing list");
  MustFile(alice_, day.id, "beach.jpg", std::string(300000, 'j'));
  // The share is on the top folder only, yet bob's archive must also hold the file inside "day 1".
  ShareWithBob(trip, authz::kDownload);
  files::Node other = MustFolder(bob_, Root(bob_).id, "Bob's");
  MustFile(bob_, other.id, "bob.txt", "bob");
  struct Case {
    const Member& who;
    const files::Node& folder;
    std::vector<std::string> names;
  };
  // Paths start below the requested folder, without its own name, and must be listed in sorted
  // order because the names read back are sorted before the comparison.
  const Case cases[] = {
      {alice_, trip, {"day 1/beach.jpg", "notes.txt"}},
      {bob_, trip, {"day 1/beach.jpg", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.user.username);
    Received r = Get(c.who, c.folder.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
    EXPECT_EQ(r.headers.Get("Content-Disposition"),
              "attachment; filename=\"Trip _.zip\"; filename*=UTF-8''Trip%20%C3%BC.zip");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_FALSE(r.headers.Has("ETag"));
    const auto zip = files_dir_ / "download.zip";
    testutil::WriteFile(zip, r.body);
    zipstream::testing::ExpectUnzipAccepts(zip);
    // Zip readers find entries either from front to back or through the directory at the end. Both
    // ways must give the same names and sizes.
    for (bool streaming : {true, false}) {
      std::vector<std::string> names;
      for (const auto& found : zipstream::testing::ReadBackFile(zip, streaming)) {
        names.push_back(found.name);
        if (found.name == "day 1/beach.jpg") {
          EXPECT_EQ(found.size, 300000);
        }
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names) << (streaming ? "streaming" : "seekable");
    }
  }
  // Sharing works in one direction: alice's share with bob gives her no right to his folder.
  EXPECT_EQ(Get(alice_, other.id).status, 404);
}

// An archive that breaks part-way never ends as a complete-looking answer:
// a zip without its central directory still reads as whole to some tools.
TEST_F(ContentEndpointTest, ArchiveThatFailsPartWayIsAborted) {
  files::Node folder = MustFolder(alice_, Root(alice_).id, "Broken");
  // Bytes that do not deflate, so that the first entry is on its way out
  // before the second fails.
  std::string noise(200000, '\0');
  // A fixed start value gives the same noise on each run. It must not be zero, since shifting and
  // xoring zero yields zero for ever.
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  // The check for a non-empty body rests on this file being written before the lost one.
  MustFile(alice_, folder.id, "a-first.bin", noise);
  files::Node lost = MustFile(alice_, folder.id, "b-lost.bin", std::string(200000, 'b'));
  // Only the stored bytes go; the node stays in the tree, so the archive still lists the file and
  // fails when it comes to read it.
  std::filesystem::remove(BlobFile(lost));
  Received r = Get(alice_, folder.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 0u);
  EXPECT_TRUE(r.aborted);
  // The warning is written only if the client has not gone away, so it shows that the failure came
  // from the server's side.
  EXPECT_NE(log_.str().find("archive stream ended with error"), std::string::npos);
}

}  // namespace
}  // namespace tallowmere::httpapi
