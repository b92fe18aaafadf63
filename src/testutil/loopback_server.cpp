#include "testutil/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testutil/http_client.h"

namespace tallowmere::testutil {
namespace {

bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool LoopbackServer::Start(std::vector<std::string> argv) {
  port_ = FreePort();
  argv.push_back(std::to_string(port_));
  return StartAndWait(argv);
}

bool LoopbackServer::StartAndWait(const std::vector<std::string>& argv) {
  if (!child_.Start(argv, {"PYTHONUNBUFFERED=1"}, dir_ / "server.log")) return false;
  // At most 500 tries 20 ms apart, so about 10 seconds of sleep; a child that exits early ends the
  // wait at once.
  for (int i = 0; i < 500 && child_.Running(); ++i) {
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool LoopbackServer::ServeNginx(const std::string& server_block) {
  port_ = FreePort();
  const std::filesystem::path dir = dir_.path();
  std::filesystem::create_directories(dir / "tmp");
  // Without a daemon or a master process the spawned pid is the server itself, so stopping the
  // child stops nginx.
  WriteFile(dir / "nginx.conf", "daemon off;\nmaster_process off;\npid " + (dir / "nginx.pid").string() +
                                    ";\nerror_log stderr notice;\nevents { worker_connections 64; }\nhttp {\n"
                                    "access_log off;\nclient_body_temp_path " + (dir / "tmp").string() +
                                    ";\nproxy_temp_path " + (dir / "tmp").string() +
                                    ";\nserver {\nlisten 127.0.0.1:" + std::to_string(port_) + ";\n" +
                                    server_block + "\n}\n}\n");
  return StartAndWait({FindProgram("nginx"), "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", "stderr"});
}

bool LoopbackServer::ServeFolder(const std::filesystem::path& folder) {
  return Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder.string()});
}

std::string LoopbackServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::Log() const { return ReadFile(dir_ / "server.log"); }

}  // namespace tallowmere::testutil
