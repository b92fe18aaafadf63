/*
 * Decides whether network settings are acceptable and derives the defaults from the configuration,
 * without touching the database. Validate applies its rules in a fixed order and reports the first
 * one broken: mode, listeners, the needs of the proxy and domain modes, then the local names.
 * CheckListen gives bare messages and ValidDomain a plain yes or no; Validate wraps both through
 * Invalid, so its failures carry ErrInvalid and the common prefix.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kernel/netaddr.h"
#include "kernel/text.h"
#include "mail/address.h"
#include "netcfg/netcfg.h"

namespace tallowmere::netcfg {
namespace {

constexpr std::string_view kExampleDomain = "cloud.example.com";

Error Invalid(std::string_view detail) { return Error(ErrInvalid, fmt::format("{}: {}", ErrInvalid.text, detail)); }

bool KnownMode(std::string_view mode) {
  constexpr std::array modes{kModeHTTP, kModeProxy, kModeHTTPSLocal, kModeHTTPSDomain};
  return std::ranges::find(modes, mode) != modes.end();
}

// Lower-case ASCII letters, without one trailing ".".
std::string DomainForm(std::string_view name) {
  std::string domain = AsciiLower(name);
  // Only one dot goes: "a.b.." keeps its second dot and later fails on the empty last label.
  if (domain.ends_with('.')) domain.pop_back();
  return domain;
}

// Takes lower-case letters only; capitals in a domain pass because ValidDomain runs DomainForm
// first.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label,
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Only called on addresses that passed CheckListen, which split.
std::string PortOf(std::string_view address) {
  auto split = SplitHostPort(address);
  return split ? split->port : std::string();
}

// Validate calls this after both listeners passed CheckListen. The ports are compared as text, so
// ":http" passes CheckListen but is refused here.
Status ValidateHTTPSDomain(const Settings& s) {
  if (!ValidDomain(s.domain)) return Fail(Invalid(fmt::format("{} is not a valid domain name", Quote(s.domain))));
  if (!s.acme_email.empty() && !mail::BareAddress(s.acme_email)) {
    return Fail(Invalid("the certificate contact e-mail is not valid"));
  }
  if (PortOf(s.http_listen) != "80") {
    return Fail(Invalid("automatic certificates need the plain listener on port 80 (the authority connects there)"));
  }
  if (PortOf(s.https_listen) != "443")
    return Fail(Invalid("automatic certificates need the HTTPS listener on port 443"));
  return {};
}

}  // namespace

Status CheckListen(std::string_view address) {
  HostPort split = TRY(SplitHostPort(address));
  const std::string& host = split.host;
  if (!host.empty() && host != "localhost" && !ParseIP(host)) {
    return Fail(Error::Msg(fmt::format("host {} must be an address or empty", Quote(host))));
  }
  if (split.port.empty() || split.port == "0") return Fail(Error::Msg("port required"));
  // A service name ("http") stays allowed; a number must be a TCP port.
  if (std::ranges::all_of(split.port, [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros do not count towards the length: "00080" is measured as two digits, while
    // "000" has no other digit and counts as no port.
    const size_t digits = split.port.find_first_not_of('0');
    if (digits == std::string::npos) return Fail(Error::Msg("port required"));
    // The length test must stay first, because std::stoul throws on a number too large for its
    // type. "99999" has five digits and is refused by the comparison instead.
    if (split.port.size() - digits > 5 || std::stoul(split.port.substr(digits)) > 65535) {
      return Fail(Error::Msg(fmt::format("port {} is out of range", split.port)));
    }
  }
  return {};
}

bool ValidDomain(std::string_view name) {
  const std::string domain = DomainForm(name);
  if (domain.size() < 3 || domain.size() > 253 || domain.find('.') == std::string::npos) return false;
  if (ParseIP(domain)) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    // For the last label `dot` is npos and the length becomes a huge number, which substr cuts to
    // the end of the name. In "a..b" the second label is empty and fails.
    if (!ValidLabel(std::string_view(domain).substr(start, dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string NormalDomain(std::string_view domain) { return DomainForm(TrimAsciiSpace(domain)); }

Settings Normalized(Settings settings) {
  settings.domain = NormalDomain(settings.domain);
  settings.acme_email = std::string(TrimAsciiSpace(settings.acme_email));
  return settings;
}

Status Validate(const Settings& s) {
  if (!KnownMode(s.mode)) return Fail(Invalid(fmt::format("unknown mode {}", Quote(s.mode))));
  if (auto ok = CheckListen(s.http_listen); !ok) return Fail(Invalid("http listener: " + ok.error().Message()));
  // The TLS listener is checked in the two HTTPS modes only; in the others its text may be
  // anything.
  const bool https = s.mode == kModeHTTPSLocal || s.mode == kModeHTTPSDomain;
  if (https) {
    if (auto ok = CheckListen(s.https_listen); !ok) return Fail(Invalid("https listener: " + ok.error().Message()));
    if (s.https_listen == s.http_listen) return Fail(Invalid("the http and https listeners must differ"));
  }
  if (s.mode == kModeProxy && !ValidDomain(s.domain)) {
    return Fail(
        Invalid(fmt::format("enter the address your tunnel or proxy publishes, for example {}", kExampleDomain)));
  }
  if (s.mode == kModeHTTPSDomain) TRY(ValidateHTTPSDomain(s));
  // Checked in every mode, including those that have no local certificate.
  for (const std::string& name : s.local_names) {
    if (!ParseIP(name) && !ValidDomain(name))
      return Fail(Invalid(fmt::format("{} is not a name or address", Quote(name))));
  }
  return {};
}

std::string HTTPSDefault(std::string_view listen) {
  auto split = SplitHostPort(listen);
  // A listen address that does not split still yields a usable default rather than an error.
  if (!split) return "0.0.0.0:8443";
  const std::string_view port = split->port == "80" ? "443" : "8443";
  // The split host comes without its brackets, so an IPv6 host needs them back: "[::1]:80" becomes
  // "[::1]:443".
  if (split->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", split->host, port);
  return fmt::format("{}:{}", split->host, port);
}

// The domain stays empty even in proxy mode, which Validate would refuse. Load therefore uses the
// defaults without validating them, and the public URL then comes from the configuration.
Settings Defaults(const config::Config& cfg) {
  Settings settings;
  settings.mode = cfg.public_url.starts_with("https://") ? kModeProxy : kModeHTTP;
  settings.http_listen = cfg.listen;
  settings.https_listen = HTTPSDefault(cfg.listen);
  return settings;
}

// Without a dot, find gives npos and substr keeps the whole name.
std::string ShortHostname(std::string_view name) { return DomainForm(name.substr(0, name.find('.'))); }

}  // namespace tallowmere::netcfg
