/*
 * Sends test requests through libcurl and offers helpers that find, hold or probe TCP ports.
 * Client::Fetch sets up the client's one handle, runs the transfer synchronously and gathers the
 * answer through callbacks into a Reply. The callbacks get pointers to Fetch's locals and
 * arguments, which are valid only while curl_easy_perform runs. Since the handle lives as long as
 * its Client, connections can be reused between fetches, and connections_ adds up those newly
 * opened. The port helpers share BoundSocket.
 */
#include "testutil/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kernel/text.h"

namespace tallowmere::testutil {
namespace {

// Gives the body callback both the reply and the options through curl's single user pointer; it
// owns neither.
struct Exchange {
  Reply* reply;
  const FetchOptions* options;
};

// Chunks go either to the download callback, leaving reply->body empty, or into the body. libcurl
// aborts the transfer when the returned count differs from the one it passed.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view chunk(data, size * n);
  if (exchange->options->download) {
    exchange->options->download(chunk);
  } else {
    exchange->reply->body.append(chunk);
  }
  return size * n;
}

// libcurl calls this for one complete header line at a time, status line included. "Content-Type:
// text/plain\r\n" is stored as "Content-Type" and "text/plain"; repeated headers stay separate
// entries in order of arrival.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a 100 Continue came first
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    // When there is nothing but blanks, the search gives npos, and min turns that into the whole
    // length.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// The callback fills at most size * n bytes and returns how many it wrote; 0 ends the upload.
size_t ReadUpload(char* buffer, size_t size, size_t n, void* user) {
  const auto* options = static_cast<const FetchOptions*>(user);
  return options->upload(buffer, size * n);
}

// Sets what the request sends: the method, and the body from memory or from
// the upload callback. Every fetch sets all of it, as the handle is reused.
void SetRequest(CURL* c, const FetchOptions& options) {
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  // Has to follow POSTFIELDS, because setting that option, even to null, switches the handle to
  // POST.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (options.method == "HEAD") {
    // Tells curl to expect no response body. As HEAD is tested first, an upload or body in the
    // options is ignored for it.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (options.upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &options);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(options.upload_size));
    // UPLOAD alone would send PUT, and POSTFIELDS below would send POST; CUSTOMREQUEST replaces
    // just the method word.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  } else if (options.body) {
    // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
    // explicit size allows zero bytes within it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  } else if (options.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
}

// A TCP socket bound to ip:port, or -1.
int BoundSocket(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton accepts only dotted IPv4 addresses, so a host name ends in -1 too. With port 0 the
  // kernel picks a free port.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Returns the first match, ignoring case. An absent header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool Reply::HasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& header) { return EqualFold(header.first, name); });
}

Client::Client() : curl_(curl_easy_init()) {}
Client::~Client() { curl_easy_cleanup(curl_); }

// Transport errors are not thrown: they are left in reply.code, with status 0 if no response
// arrived.
Reply Client::Fetch(const std::string& url, const FetchOptions& options) {
  Reply reply;
  CURL* c = curl_;
  Exchange exchange{&reply, &options};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, options.http_version);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy set in the environment, so requests reach the test server directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  SetRequest(c, options);
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go. This header replaces the
  // Host that curl derives from the URL.
  if (!options.host.empty()) headers = curl_slist_append(headers, ("Host: " + options.host).c_str());
  for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_slist* resolve = nullptr;
  if (!options.resolve.empty()) resolve = curl_slist_append(resolve, options.resolve.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  // The "host!" prefix makes curl read the value as an address or host name and not as an
  // interface name.
  const std::string source = "host!" + options.source_ip;
  curl_easy_setopt(c, CURLOPT_INTERFACE, options.source_ip.empty() ? nullptr : source.c_str());
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  }

  reply.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.version);
  // Redirects are not followed; curl reports the absolute URL it would have gone to. The handle
  // owns that string, hence the copy.
  if (char* location = nullptr; curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    reply.location = location;
  }
  long opened = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
  // The count covers the last transfer alone: 0 when a kept connection was reused.
  connections_ += opened;
  // The handle stores only pointers to the lists, so both are detached before they are freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return reply;
}

// Uses a fresh Client each time, so no connection carries over between calls.
Reply Fetch(const std::string& url, const FetchOptions& options) {
  Client client;
  return client.Fetch(url, options);
}

// The port is released before returning, so another process may take it before the caller binds
// it; Clamd::Start retries for that reason. Returns 0, with a test failure, when nothing can be
// bound.
uint16_t FreePort(const std::string& ip) {
  int fd = BoundSocket(ip, 0);
  if (fd < 0) {
    ADD_FAILURE() << "no port can be bound on " << ip;
    return 0;
  }
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Keeps the socket bound and listening until destruction, so the port stays taken. Connections are
// not accepted by this class.
BusyPort::BusyPort(const std::string& ip) : fd_(BoundSocket(ip, 0)) {
  if (fd_ < 0 || ::listen(fd_, 1) != 0) {
    ADD_FAILURE() << "no port can be held on " << ip;
    return;
  }
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  address_ = ip + ":" + std::to_string(ntohs(addr.sin_port));
}

BusyPort::~BusyPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool CanBind(const std::string& ip, uint16_t port) {
  int fd = BoundSocket(ip, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::string SpareLoopbackAddress() {
  std::random_device random;
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
         std::to_string(octet(random));
}

}  // namespace tallowmere::testutil
