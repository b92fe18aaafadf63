/*
 * Tests the turning of office documents into cached PDF previews: what is refused, where a result
 * is kept and what a failed conversion leaves behind. Most tests give the service a small shell
 * script as its converter and so choose the outcome; the last group runs a real soffice and is
 * skipped where that cannot work. The conversion tests share a fixture that points TMPDIR at a
 * folder of their own, so they can list leftover work folders. TMPDIR belongs to the whole
 * process, so it is put back after a test.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kernel/fs.h"
#include "media/child.h"
#include "media/test_fixture.h"

namespace tallowmere::media {
namespace {

TEST(DocumentExt, TheStoredTypeFirstThenTheNamesExtension) {
  struct Case {
    const char* name;
    const char* type;
    const char* ext;
  };
  // A known office type wins over the name: notes.txt stored as application/msword gives .doc.
  // With a type that names no office format the name decides, in lower case, so report.DOCX gives
  // .docx. A dot in a folder name does not count, so dir.docx/readme gives nothing.
  for (const Case& c : {Case{"report.DOCX", "application/octet-stream", ".docx"},
                        Case{"notes.txt", "application/msword", ".doc"},
                        Case{"table.csv", "text/csv", ""},
                        Case{"table.csv", "application/vnd.ms-excel", ".xls"},
                        Case{"slides.odp", "", ".odp"},
                        Case{"dir.docx/readme", "", ""},
                        Case{"noext", "text/plain", ""},
                        Case{"a.Rtf", "text/rtf", ".rtf"}}) {
    EXPECT_EQ(DocumentExt(c.name, c.type), c.ext) << c.name << " " << c.type;
  }
}

class DocumentTest : public testing::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // Work folders land here, apart from other tests' and the system's.
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    std::filesystem::create_directories(tmp_.path());
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }

  // An soffice that writes a tiny PDF naming how many arguments it got.
  std::string FakeSoffice(const std::string& body = "printf '%%PDF-1.4 args=%s' \"$#\" > \"${10}/document.pdf\"") {
    // In the script the tenth argument is the folder the PDF is expected in; the braces in ${10}
    // matter, as $10 would mean $1 followed by a 0. printf turns %% into one percent sign, so
    // eleven arguments give a file that reads %PDF-1.4 args=11.
    const auto script = work_.path() / "soffice";
    testutil::WriteFile(script, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
  std::vector<std::string> WorkFolders() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    return out;
  }
  std::filesystem::path Previews() { return dirs_.path() / "volume/previews"; }
  bool ProcessNaming(const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // Entries of /proc that are not processes have no such file, and a process may end during
      // the scan; both are passed over. NUL bytes separate the arguments in cmdline, and find on a
      // std::string searches past them.
      auto cmdline = ReadFileIfExists(entry.path() / "cmdline");
      if (!cmdline || !*cmdline) continue;
      if ((*cmdline)->find(text) != std::string::npos) return true;
    }
    return false;
  }
  files::Node Office(const std::string& name, std::string content = "doc") { return Put(name, std::move(content)); }

  testutil::TempDir tmp_;
  std::string old_tmp_;
  std::stop_token stop_;
};

TEST_F(DocumentTest, RefusalsComeInTheirOrder) {
  // With no converter set, the text file still gets ErrNotOffice, which shows that the kind of
  // file is checked before the converter is looked for.
  auto without = NewService({});
  files::Node text = Put("notes.txt", "plain");
  files::Node doc = Office("a.docx");
  EXPECT_TRUE(without->DocumentPDF(stop_, text).error().Is(ErrNotOffice));
  EXPECT_TRUE(without->DocumentPDF(stop_, doc).error().Is(ErrNoSoffice));

  auto fake = NewService({.Soffice = FakeSoffice()});
  // The limit is 100 * 1024 * 1024 = 104857600 bytes and is inclusive: this size converts, and one
  // byte more is refused.
  files::Node exact = Office("exact.docx", std::string(104'857'600, 'a'));
  ASSERT_TRUE(fake->DocumentPDF(stop_, exact));
  files::Node over = Office("over.docx", std::string(104'857'601, 'a'));
  auto refused = fake->DocumentPDF(stop_, over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotOffice));
  EXPECT_EQ(refused.error().Message(), "media: not an office document: the document is larger than 100 MB");
}

TEST_F(DocumentTest, APreviewIsMadeOncePerContentAndServedWithoutASlot) {
  auto service = NewService({.Soffice = FakeSoffice()});
  ASSERT_FALSE(std::filesystem::exists(Previews()));
  files::Node doc = Office("a.docx", "same");
  auto made = service->DocumentPDF(stop_, doc);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->path, Previews() / (doc.sha256 + ".pdf"));
  EXPECT_EQ(testutil::ModeOf(Previews()) & 0777, 0700);
  EXPECT_EQ(service->ReadPreview(*made).value(), "%PDF-1.4 args=11");
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});

  // With all slots held, a conversion would have to wait. The copy has another name but the same
  // content, hence the same hash, and must be answered from the stored preview; if it asked for a
  // slot this call would hang, because a default stop_token never asks for a stop.
  std::vector<Service::Slot> busy;
  for (int64_t i = 0; i < service->Slots(); ++i) busy.push_back(service->AcquireSlot(stop_).value());
  auto cached = service->DocumentPDF(stop_, Office("copy.docx", "same"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->path, made->path);
  // New content does need a slot, and none is free. The token is already stopped, so the call
  // comes back with ErrRequestEnded instead of waiting.
  std::stop_source ended;
  ended.request_stop();
  EXPECT_TRUE(service->DocumentPDF(ended.get_token(), Office("b.docx", "other")).error().Is(ErrRequestEnded));
  // Gives the slots back; the next conversion would otherwise wait for one without end.
  busy.clear();

  // A part file another writer holds does not stand in this one's way.
  files::Node third = Office("c.docx", "third");
  // A directory cannot be opened for writing, so this conversion succeeds only if it does not
  // depend on that fixed .part name.
  std::filesystem::create_directories(Previews() / (third.sha256 + ".pdf.part"));
  auto beside = service->DocumentPDF(stop_, third);
  ASSERT_TRUE(beside) << beside.error().Message();

  // Previews go with their content, like thumbnails.
  RemovePreviews(dirs_.path() / "volume", doc.sha256);
  EXPECT_FALSE(std::filesystem::exists(made->path));
}

TEST_F(DocumentTest, PreviewsOfEncryptedContentStaySealed) {
  Encrypt();
  auto service = NewService({.Soffice = FakeSoffice()});
  files::Node doc = Office("secret.docx", "sealed content");
  auto made = service->DocumentPDF(stop_, doc);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->sealed);
  EXPECT_EQ(made->path, Previews() / (doc.sha256 + ".pdf.sealed"));
  // Looks at the raw bytes on disk, which must not show the PDF signature, while ReadPreview below
  // gives back the plain PDF.
  EXPECT_FALSE(testutil::ReadFile(made->path).starts_with("%PDF"));
  EXPECT_FALSE(std::filesystem::exists(Previews() / (doc.sha256 + ".pdf")));
  EXPECT_EQ(service->ReadPreview(*made).value(), "%PDF-1.4 args=11");
}

TEST_F(DocumentTest, FailedConversionsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string script;
    std::string message;
  };
  for (const Case& c : {Case{"no output", "exit 0", "media: the converter produced no PDF"},
                        Case{"empty output", ": > \"${10}/document.pdf\"", "media: the converter produced no PDF"},
                        Case{"exit status", "echo 'Error: source file could not be loaded'; exit 1",
                             "media: document conversion failed: exit status 1: Error: source file could not be loaded"}}) {
    auto service = NewService({.Soffice = FakeSoffice(c.script)});
    // The case name is also the file's content, so each case has a hash of its own and cannot be
    // answered by a preview from another.
    auto failed = service->DocumentPDF(stop_, Office(std::string(c.name) + ".docx", c.name));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().Message(), c.message);
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{}) << c.name;
    // The folder may be missing, or present but empty. The exists check has to come first, since
    // is_empty throws on a missing path.
    EXPECT_FALSE(std::filesystem::exists(Previews()) && !std::filesystem::is_empty(Previews())) << c.name;
  }
}

TEST_F(DocumentTest, StaleWorkFoldersGoAtStartButNotLiveOnes) {
  std::filesystem::create_directories(tmp_.path() / "tm-doc-crashed/profile");
  std::filesystem::create_directories(tmp_.path() / "tm-doc-live");
  std::filesystem::create_directories(tmp_.path() / "other");
  // A lock on the folder itself marks it as in use. An flock belongs to the open file description,
  // so a second open conflicts with this one even within one process, which lets the test play
  // both the live owner and the cleaner. The folder named other stays because it lacks the tm-doc-
  // prefix.
  UniqueFd live(::open((tmp_.path() / "tm-doc-live").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  NewService({})->RemoveStaleWorkFolders();
  auto left = WorkFolders();
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"other", "tm-doc-live"}));
}

class SofficeTest : public DocumentTest {
 protected:
  void SetUp() override {
    // Has to come before the skips: TearDown runs even for a skipped test, and without a saved
    // value it would remove TMPDIR from the environment.
    DocumentTest::SetUp();
    SKIP_WITHOUT("soffice");
    SKIP_WITHOUT("pdftotext");
    if (!NetworkIsolationAvailable()) GTEST_SKIP() << "no user namespaces here";
  }
  std::string Text(const std::filesystem::path& pdf) {
    Shell("pdftotext '" + pdf.string() + "' out.txt");
    return Made("out.txt");
  }
};

TEST_F(SofficeTest, WordSpreadsheetAndPresentationFilesBecomePdf) {
  // soffice itself makes the three inputs, from a text file, a csv file and a flat XML
  // presentation. The profile under $PWD keeps these runs apart from the user's own, and the &&
  // chain stops at the first step that fails.
  Shell("printf 'Quarterly words\\n' > words.txt && printf 'Cell,Sheetvalue\\n1,2\\n' > cells.csv && "
        "printf '%s' '<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:"
        "office:1.0\" xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:text=\"urn:oasis:names:"
        "tc:opendocument:xmlns:text:1.0\" xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
        "<draw:page draw:name=\"p1\"><draw:frame svg:x=\"1cm\" svg:y=\"1cm\" svg:width=\"10cm\" svg:height=\"3cm\">"
        "<draw:text-box><text:p>Slidetext</text:p></draw:text-box></draw:frame></draw:page></office:presentation>"
        "</office:body></office:document>' > slides.fodp && "
        "HOME=$PWD soffice -env:UserInstallation=file://$PWD/p --headless --convert-to docx words.txt && "
        "HOME=$PWD soffice -env:UserInstallation=file://$PWD/p --headless --convert-to xlsx cells.csv && "
        "HOME=$PWD soffice -env:UserInstallation=file://$PWD/p --headless --convert-to pptx slides.fodp");
  auto service = NewService({.Soffice = FindSoffice("")});
  struct Case {
    const char* file;
    const char* text;
  };
  for (const Case& c : {Case{"words.docx", "Quarterly words"}, Case{"cells.xlsx", "Sheetvalue"},
                        Case{"slides.pptx", "Slidetext"}}) {
    auto made = service->DocumentPDF(stop_, Put(c.file, Made(c.file)));
    ASSERT_TRUE(made) << c.file << ": " << made.error().Message();
    EXPECT_NE(Text(made->path).find(c.text), std::string::npos) << c.file;
  }
  // The bytes begin like a ZIP archive, as a docx does, but hold no archive. The name makes it an
  // office document, so the failure has to come from the conversion and must not be ErrNotOffice.
  auto broken = service->DocumentPDF(stop_, Put("broken.docx", "PK\x03\x04 this is no document"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(ErrNotOffice));
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

TEST_F(SofficeTest, ATimedOutConversionTakesItsWholeProcessGroupAndFolder) {
  auto service = NewService({.Soffice = FindSoffice("")});
  service->ConversionTimeout = std::chrono::milliseconds(700);
  Shell("printf 'slow\\n' > slow.txt && HOME=$PWD soffice -env:UserInstallation=file://$PWD/p --headless "
        "--convert-to docx slow.txt");
  auto late = service->DocumentPDF(stop_, Put("slow.docx", Made("slow.docx")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "media: document conversion took longer than 700ms");
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  // The work folder's path is among the converter's arguments, so a process left over from the
  // conversion would show up in /proc by it.
  EXPECT_FALSE(ProcessNaming(tmp_.path().string() + "/tm-doc-"));
}

TEST_F(SofficeTest, LinkedResourcesAreNeverFetched) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back for the link.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pixel.png";
  const std::string content =
      "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:"
      "1.0\" xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" xmlns:draw=\"urn:oasis:names:tc:"
      "opendocument:xmlns:drawing:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:svg=\"urn:oasis:names:"
      "tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\"><office:body><office:text><text:p>Linked"
      "<draw:frame svg:width=\"2cm\" svg:height=\"2cm\"><draw:image xlink:href=\"" +
      url + "\" xlink:type=\"simple\"/></draw:frame></text:p></office:text></office:body></office:document-content>";
  const std::string manifest =
      "<?xml version=\"1.0\"?><manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:"
      "1.0\" manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\""
      "application/vnd.oasis.opendocument.text\"/><manifest:file-entry manifest:full-path=\"content.xml\" "
      "manifest:media-type=\"text/xml\"/></manifest:manifest>";
  std::filesystem::create_directories(work_.path() / "odt/META-INF");
  testutil::WriteFile(work_.path() / "odt/mimetype", "application/vnd.oasis.opendocument.text");
  testutil::WriteFile(work_.path() / "odt/content.xml", content);
  testutil::WriteFile(work_.path() / "odt/META-INF/manifest.xml", manifest);
  // An OpenDocument archive has its mimetype entry first, uncompressed and without extra fields,
  // hence two zip runs: -0 stores it, -X leaves the extra attributes out, and the second run
  // appends the rest.
  Shell("cd odt && zip -X0 ../linked.odt mimetype && zip -Xr ../linked.odt content.xml META-INF");
  files::Node node = Put("linked.odt", Made("linked.odt"));
  auto service = NewService({.Soffice = FindSoffice("")});
  // A fetch would wait on the listener, which never answers.
  service->ConversionTimeout = std::chrono::seconds(40);
  auto made = service->DocumentPDF(stop_, node);
  // The kernel completes a connection to a listening socket without accept, so an attempt made
  // during the conversion would still be queued here and make poll return 1. This comes before the
  // check of the conversion, so a fetch is reported even when the conversion failed.
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 200), 0) << "soffice connected to " << url;
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_NE(Text(made->path).find("Linked"), std::string::npos);
  ::close(listener);
}

}  // namespace
}  // namespace tallowmere::media
