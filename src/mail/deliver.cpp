/*
 * Runs one SMTP delivery from dialing to Quit. Deliver opens the connection, starts its deadline
 * and, on port 465, sets up TLS before a word is spoken; Converse then drives the Session in
 * protocol order: greeting, encryption, sign-in, envelope, data. The first step that fails ends
 * the attempt and its error goes back to the caller.
 */
#include "mail/deliver.h"

#include <algorithm>

#include <fmt/core.h>

#include "kernel/netaddr.h"
#include "mail/smtp.h"

namespace tallowmere::mail {
namespace {

constexpr uint16_t kImplicitTlsPort = 465;

// PLAIN itself sends credentials without TLS only to these names.
bool MaySignInWithoutTls(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

Error Because(std::string context, const Error& cause) { return cause.Wrap(context); }

Status Converse(Session& session, const Server& server, const Envelope& envelope, std::string_view message,
                const TlsOptions& tls) {
  const std::string address = JoinHostPort(server.host, server.port);
  Status greeted = session.Greeting();
  if (greeted) greeted = session.Hello();
  if (!greeted) return Fail(Because(fmt::format("mail: {} did not answer as a mail server", address), greeted.error()));
  // Already true on port 465, where Deliver set up TLS before the Session existed.
  if (!session.Encrypted()) {
    if (session.Offers("STARTTLS")) {
      if (auto ok = session.StartTls(tls); !ok) return Fail(Because("mail: secure connection failed", ok.error()));
    } else if (!(server.allow_insecure && IsLoopback(server.host))) {
      return Fail(Error::Msg(
          "mail: the server does not offer an encrypted connection (STARTTLS); refusing to send the password or "
          "mail in the clear"));
    }
  }
  if (!server.username.empty()) {
    if (!session.Offers("AUTH")) return Fail(Error::Msg("mail: the server does not offer authentication"));
    if (!session.Encrypted() && !MaySignInWithoutTls(server.host)) {
      return Fail(Error::Msg("mail: sign-in refused: unencrypted connection"));
    }
    if (auto ok = session.AuthPlain(server.username, server.password); !ok) {
      return Fail(Because("mail: sign-in refused", ok.error()));
    }
  }
  if (auto ok = session.Mail(envelope.from); !ok) return Fail(Because("mail: sender refused", ok.error()));
  // One refused recipient ends the delivery for all of them, before any message data is sent.
  for (const auto& recipient : envelope.to) {
    if (auto ok = session.Rcpt(recipient); !ok) {
      return Fail(Because(fmt::format("mail: recipient {} refused", recipient), ok.error()));
    }
  }
  TRY(session.Data());
  TRY(session.WriteMessage(message));
  if (auto ok = session.EndData(); !ok) return Fail(Because("mail: message refused", ok.error()));
  // An error here comes after the server took the message, so a failed Status does not prove that
  // nothing was delivered.
  return session.Quit();
}

}  // namespace

Status Deliver(const Server& server, const Envelope& envelope, std::string_view message,
               const ClientOptions& options, std::stop_token stop) {
  const std::string address = JoinHostPort(server.host, server.port);
  // A time limit of 300 ms also cuts the default 15 s connect timeout to 300 ms.
  auto connect_timeout = std::min(options.connect_timeout, options.time_limit);
  auto dialed = options.dial(server.host, server.port, connect_timeout, stop);
  if (!dialed) return Fail(Because(fmt::format("mail: cannot reach {}", address), dialed.error()));
  Connection conn = std::move(dialed).value();
  // Counted from here, so time spent dialing is not part of the limit.
  conn.SetDeadline(Clock::now() + options.time_limit);

  const TlsOptions tls{server.host, options.extra_ca_file};
  if (server.port == kImplicitTlsPort) {
    if (auto ok = conn.StartTls(tls); !ok) return Fail(Because("mail: secure connection failed", ok.error()));
  }
  Session session(std::move(conn));
  return Converse(session, server, envelope, message, tls);
}

}  // namespace tallowmere::mail
