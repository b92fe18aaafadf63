// One media operation per run, so that the script beside it can time it and
// read its peak memory with /usr/bin/time exactly as it does the reference
// tools. Prints the operation's own time in seconds.
//
//   media thumb WORK IMAGE SIZE          a fresh thumbnail of the image
//   media poster WORK VIDEO plain|sealed a fresh poster of the video
//   media probe WORK FOLDER              probes every file of the folder
//   media feed WORK FILE                 the file sealed, read once through
//                                        the feed with curl, once directly
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "kernel/fs.h"
#include "keys/keys.h"
#include "media/child.h"
#include "media/media.h"
#include "tree_workspace.h"

using namespace tallowmere;
using tallowmere::bench::Must;

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

files::Node Upload(bench::TreeWorkspace& ws, const std::string& root, const std::filesystem::path& file,
                   const authz::Subject& owner) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  FdReader body(fd.get());
  auto pending = Must(ws.store.Receive(body, int64_t{1} << 40, -1, ""));
  return Must(ws.tree.CreateFile(root, file.filename().string(), pending, false, owner, "", ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: media thumb|poster|probe|feed WORK INPUT [ARG]\n");
    return 2;
  }
  const std::string op = argv[1];
  const std::filesystem::path work = argv[2], input = argv[3];
  bench::TreeWorkspace ws(work);
  auto ring = Must(keys::Generate(work / "data"));
  if ((op == "poster" && argc > 4 && std::string(argv[4]) == "sealed") || op == "feed") ws.store.SetEncryption(&ring, true);
  Must(ws.pool->Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, "
                     "updated_at) VALUES ('u', 'bench', 'bench', 'x', '', '', '')"));
  authz::Subject owner;
  owner.user_id = "u";
  const std::string root = Must(ws.tree.EnsureRoot("u")).id;
  auto service = media::Service::New(*ws.pool, ws.store, ws.tree, media::FindTools("", ""), 2);
  service->SetRing(&ring);
  std::stop_token stop;

  if (op == "thumb" || op == "poster") {
    files::Node node = Upload(ws, root, input, owner);
    const int size = op == "thumb" ? std::stoi(argv[4]) : 320;
    const auto start = std::chrono::steady_clock::now();
    Must(service->Thumbnail(stop, node, size));
    std::printf("%.3f\n", Since(start));
  } else if (op == "probe") {
    std::vector<files::Node> nodes;
    for (const auto& entry : std::filesystem::directory_iterator(input)) nodes.push_back(Upload(ws, root, entry.path(), owner));
    const auto start = std::chrono::steady_clock::now();
    for (const files::Node& node : nodes) Must(service->Probe(stop, node));
    std::printf("%.6f\n", Since(start) / static_cast<double>(nodes.size()));
  } else if (op == "feed") {
    files::Node node = Upload(ws, root, input, owner);
    blobs::Access access = Must(ws.tree.BlobAccess(node.id));
    media::Input feed = Must(service->FfInput(access));
    auto start = std::chrono::steady_clock::now();
    auto curl = Must(media::Run({.program = "/usr/bin/curl",
                                 .args = {"-sf", "-o", "/dev/null", feed.text},
                                 .extra_env = feed.environment,
                                 .timeout = std::chrono::minutes(10)}));
    const double fed = Since(start);
    feed.release();
    if (!curl.Ok()) return 1;
    start = std::chrono::steady_clock::now();
    blobs::Opened opened = Must(access.open());
    std::vector<char> buffer(1 << 20);
    while (Must(opened.content->Read(buffer)) > 0) {
    }
    std::printf("%.3f %.3f\n", fed, Since(start));
  }
  return 0;
}
