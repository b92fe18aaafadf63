/*
 * Speaks the client side of SMTP over one Connection. Most calls go through Command, which sends a
 * line with Send and has Expect compare the code of the answer read by ReadReply with those
 * accepted. The message is the exception: after Data, WriteMessage sends without reading and
 * EndData collects the verdict. Replies carry no identifier, so each must be read before the next
 * command or it would be taken for that command's answer. The extensions from the last EHLO decide
 * what Mail adds to its command.
 */
#include "mail/smtp.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/core.h>

#include "kernel/base64.h"

namespace tallowmere::mail {
namespace {

// RFC 5321 allows 512 bytes per reply line; leave room for chatty servers
// without letting one hold unbounded memory.
constexpr size_t kReplyLineLimit = 4096;
// Together with the line limit this bounds one reply to about 400 KB.
constexpr size_t kReplyLineCount = 100;

// Reply text goes into error messages shown to administrators: keep it
// free of control characters.
std::string Printable(std::string_view text) {
  std::string out(text);
  // The unsigned parameter matters: with a signed char, UTF-8 bytes from 0x80 up would compare
  // below 0x20 and be replaced.
  std::replace_if(out.begin(), out.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  return out;
}

// Overwrites a copy of a credential before its memory is given back.
struct Wiped {
  std::string text;
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string EncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end, so its LF is skipped; a lone CR or LF becomes a full CR LF.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  // An unfinished last line is ended first, because the closing dot counts only on a line of its
  // own. An empty message is still at a line start and gives just the dot line.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Collects a reply of one or more lines: "250-" announces another line, while "250 " or a bare
// "250" ends it. Lines must repeat the same code. The texts are stored through Printable, so
// whatever is later built from them has no control characters.
Result<Session::Reply> Session::ReadReply() {
  Reply reply;
  for (size_t count = 0;; ++count) {
    if (count == kReplyLineCount) return Fail(Error::Msg("server reply too long"));
    std::string line = TRY(conn_.ReadLine(kReplyLineLimit));
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Fail(Error::Msg(fmt::format("malformed server reply {:?}", Printable(line))));
    }
    // The three digits were checked above, so stoi cannot throw here.
    int code = std::stoi(line.substr(0, 3));
    if (count > 0 && code != reply.code) {
      return Fail(Error::Msg(fmt::format("malformed server reply {:?}", Printable(line))));
    }
    reply.code = code;
    reply.lines.push_back(Printable(line.size() > 4 ? std::string_view(line).substr(4) : ""));
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

std::string Session::Reply::Text() const {
  std::string out = std::to_string(code);
  for (const auto& line : lines) {
    if (!line.empty()) out += ' ' + line;
  }
  return out;
}

Status Session::Send(std::string_view command) {
  // A line break would end this command and make the server read the rest as a second one.
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(Error::Msg("command contains a line break"));
  }
  std::string line(command);
  line += "\r\n";
  Status sent = conn_.Write(line);
  // The line may hold the AUTH credentials, so this copy is wiped whether or not the write
  // succeeded.
  OPENSSL_cleanse(line.data(), line.size());
  return sent;
}

Result<Session::Reply> Session::Expect(std::initializer_list<int> accepted) {
  Reply reply = TRY(ReadReply());
  if (std::find(accepted.begin(), accepted.end(), reply.code) == accepted.end()) {
    return Fail(Error::Msg(reply.Text()));
  }
  return reply;
}

Result<Session::Reply> Session::Command(std::string_view command, std::initializer_list<int> accepted) {
  TRY(Send(command));
  return Expect(accepted);
}

Status Session::Greeting() {
  TRY(Expect({220}));
  return {};
}

Status Session::Ehlo() {
  Reply reply = TRY(Command("EHLO localhost", {250}));
  extensions_.clear();
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    std::string keyword = reply.lines[i].substr(0, reply.lines[i].find(' '));
    std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](unsigned char c) { return std::toupper(c); });
    extensions_.insert(std::move(keyword));
  }
  return {};
}

Status Session::Hello() {
  if (Ehlo()) return {};
  // When EHLO fails, Ehlo returns before its own clear, so extensions from an earlier hello are
  // dropped here.
  extensions_.clear();
  TRY(Command("HELO localhost", {250}));
  return {};
}

bool Session::Offers(std::string_view extension) const { return extensions_.contains(extension); }

Status Session::StartTls(const TlsOptions& options) {
  TRY(Command("STARTTLS", {220}));
  TRY(conn_.StartTls(options));
  // What the server offered before encryption no longer counts; Ehlo replaces the whole set with
  // what it says over TLS.
  return Ehlo();
}

Status Session::AuthPlain(std::string_view username, std::string_view password) {
  // PLAIN is an empty authorization identity, NUL, the user name, NUL, the password. The first NUL
  // needs the count constructor, since a "\0" literal would convert to an empty string.
  Wiped credentials{std::string(1, '\0') + std::string(username) + '\0' + std::string(password)};
  Wiped command{"AUTH PLAIN " + EncodeBase64(credentials.text)};
  // 334 is accepted here only so that the exchange can be cancelled below; it still ends in an
  // error.
  Reply reply = TRY(Command(command.text, {235, 334}));
  if (reply.code == 334) {
    // PLAIN has nothing more to say: cancel the exchange.
    (void)Command("*", {501});
    return Fail(Error::Msg("unexpected server challenge"));
  }
  return {};
}

Status Session::Mail(std::string_view address) {
  std::string command = fmt::format("MAIL FROM:<{}>", address);
  // These parameters may be sent only to a server that offered them, so Hello has to come before
  // Mail.
  if (Offers("8BITMIME")) command += " BODY=8BITMIME";
  if (Offers("SMTPUTF8")) command += " SMTPUTF8";
  TRY(Command(command, {250}));
  return {};
}

Status Session::Rcpt(std::string_view address) {
  TRY(Command(fmt::format("RCPT TO:<{}>", address), {250, 251}));
  return {};
}

Status Session::Data() {
  TRY(Command("DATA", {354}));
  return {};
}

Status Session::WriteMessage(std::string_view message) { return conn_.Write(EncodeData(message)); }

Status Session::EndData() {
  TRY(Expect({250}));
  return {};
}

Status Session::Quit() {
  TRY(Command("QUIT", {221}));
  return {};
}

}  // namespace tallowmere::mail
