/*
 * Tests path lookup on a small hand-made tree, then inspects the client build that is really
 * embedded. The second part sorts the embedded files into lazy chunks, PDF workers, the main
 * script and stylesheet, and files with fixed names, and then checks that the index page refers to
 * the names it found.
 */
#include "web/tree.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tallowmere::web {
namespace {

// Listed out of order, so lookups work only if the tree sorts. "assetsx.txt" shares its first
// letters with the folder "assets" and sorts right after its files.
const File kFiles[] = {
    {"manifest.webmanifest", "{}", "application/manifest+json", "\"m\""},
    {"index.html", "<html>", "text/html; charset=utf-8", "\"i\""},
    {"assets/index-abc.js", "js", "text/javascript; charset=utf-8", "\"s\""},
    {"assetsx.txt", "x", "text/plain; charset=utf-8", "\"x\""},
};

TEST(WebTree, FindsFilesByExactPath) {
  Tree tree(kFiles);
  struct Case {
    std::string_view path;
    std::string_view content;  // "" when nothing is found
  };
  // Lookup does no cleaning: a leading slash, another case, a shortened name or a folder finds
  // nothing.
  const Case cases[] = {{"index.html", "<html>"}, {"assets/index-abc.js", "js"}, {"assetsx.txt", "x"},
                        {"/index.html", ""},      {"index.htm", ""},            {"assets", ""},
                        {"assets/", ""},          {"Index.html", ""},           {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const File* file = tree.Find(c.path);
    EXPECT_EQ(file == nullptr ? "" : file->content, c.content);
  }
}

TEST(WebTree, FoldersAreThePathPrefixesOfFiles) {
  Tree tree(kFiles);
  for (std::string_view folder : {"assets", "assets/"}) EXPECT_TRUE(tree.IsFolder(folder)) << folder;
  // "asset" is a prefix of a path but does not end at a slash, and a file is not a folder of
  // itself.
  for (std::string_view other : {"asset", "assets/index-abc.js", "index.html", "assetsx.txt", "missing/"}) {
    EXPECT_FALSE(tree.IsFolder(other)) << other;
  }
}

TEST(WebTree, IndexPageCountsOnlyWhenPresentAndNotEmpty) {
  EXPECT_EQ(ReadIndex(Tree(kFiles)), "<html>");
  const File empty[] = {{"index.html", "", "text/html; charset=utf-8", "\"e\""}};
  EXPECT_EQ(ReadIndex(Tree(empty)), std::nullopt);
  // Only an index page at the root counts, not one inside a folder.
  const File elsewhere[] = {{"app/index.html", "<html>", "text/html; charset=utf-8", "\"a\""}};
  EXPECT_EQ(ReadIndex(Tree(elsewhere)), std::nullopt);
  EXPECT_EQ(ReadIndex(Tree({})), std::nullopt);
}

// The build embeds either the whole client or, without npm, nothing.
TEST(WebTree, EmbeddedBuildHoldsExactlyTheClientFiles) {
  Tree tree = EmbeddedTree();
  // An empty tree skips the test, unless RequireAll asks for a full run; then it is a failure.
  if (tree.Files().empty()) {
    if (testutil::RequireAll()) FAIL() << "the server was built without the web client";
    GTEST_SKIP() << "built without the web client";
  }

  std::set<std::string> fixed;
  std::string script, stylesheet;
  const std::regex hashed_asset(R"(assets/index-[A-Za-z0-9_-]+\.(js|css))");
  // Chunks loaded only when needed: the setup wizard, and for a document
  // pdf.js, the stand-in for the Node modules it names, and its worker, once.
  const std::regex lazy_chunk(R"(assets/(wizard|pdf|__vite-browser-external)-[A-Za-z0-9_-]{8}\.js)");
  const std::regex pdf_worker(R"(assets/pdf\.worker\.min-[A-Za-z0-9_-]{8}\.mjs)");
  std::vector<std::string> workers;
  for (const File& file : tree.Files()) {
    std::string path(file.path);
    std::smatch match;
    // Lazy chunks are optional and may be several, so they are passed over before the strict
    // checks below.
    if (std::regex_match(path, lazy_chunk)) continue;
    // The loose search comes before the exact pattern, so a worker with an unexpected name is
    // reported as such and still counted.
    if (path.find("pdf.worker") != std::string::npos) {
      workers.push_back(path);
      EXPECT_TRUE(std::regex_match(path, pdf_worker)) << path;
      continue;
    }
    if (!std::regex_match(path, match, hashed_asset)) {
      fixed.insert(path);
    } else {
      // match[1] is the extension, which chooses the variable to fill. One that is already filled
      // means a second main script or stylesheet.
      std::string& slot = match[1] == "js" ? script : stylesheet;
      EXPECT_EQ(slot, "") << "a second " << match[1] << " file: " << path;
      slot = path;
    }
  }
  // Compares whole sets, so a missing file fails as well as an extra one; whatever matched no
  // pattern above ends up here.
  EXPECT_EQ(fixed, (std::set<std::string>{"index.html", "manifest.webmanifest", "icon-192.png", "icon-512.png",
                                          "apple-touch-icon.png", "fernholt-mark.svg", "oskavel-mark.svg"}));
  // The names are needed below to build the expected links and to look the files up, so the test
  // stops without them.
  ASSERT_NE(script, "");
  ASSERT_NE(stylesheet, "");
  EXPECT_EQ(workers.size(), 1u) << "the PDF worker is embedded once";

  const std::string index(ReadIndex(tree).value_or(""));
  // The page must name the very script and stylesheet found above; a page from another build would
  // carry other hashes.
  for (std::string part : {std::string("<title>Sign in</title>"), std::string("href=\"/manifest.webmanifest\""),
                           std::string("href=\"/icon-192.png\""), std::string("href=\"/apple-touch-icon.png\""),
                           std::string("name=\"theme-color\""), "src=\"/" + script + "\"", "href=\"/" + stylesheet + "\""}) {
    EXPECT_NE(index.find(part), std::string::npos) << part;
  }

  const struct {
    std::string_view path, media_type;
  } types[] = {{"index.html", "text/html; charset=utf-8"},
               {"manifest.webmanifest", "application/manifest+json"},
               {"icon-512.png", "image/png"},
               {"oskavel-mark.svg", "image/svg+xml"},
               {script, "text/javascript; charset=utf-8"},
               {stylesheet, "text/css; charset=utf-8"}};
  for (const auto& [path, media_type] : types) EXPECT_EQ(tree.Find(path)->media_type, media_type) << path;

  std::set<std::string_view> etags;
  for (const File& file : tree.Files()) {
    EXPECT_FALSE(file.content.empty()) << file.path;
    // A quoted tag of 32 lower-case hex digits; the quotes are part of the stored value.
    EXPECT_TRUE(std::regex_match(std::string(file.etag), std::regex(R"("[0-9a-f]{32}")"))) << file.etag;
    etags.insert(file.etag);
  }
  // The set drops duplicates, so two files sharing a tag would make it smaller than the list.
  EXPECT_EQ(etags.size(), tree.Files().size()) << "every file has its own entity tag";
}

}  // namespace
}  // namespace tallowmere::web
