/*
 * Parses one mailbox by recursive descent and returns its bare address. Mailbox tries the text as
 * a plain address first, then goes back and reads an optional display name with the address in
 * angle brackets. The rules share the position pos_, and the address is copied out of the text
 * once it has matched.
 */
#include "mail/address.h"

#include <cstring>

namespace tallowmere::mail {
namespace {

// Bytes from 0x80 up are accepted so that UTF-8 names pass. Zero is ruled out first because strchr
// would find the string's own terminator.
bool IsAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c)) || c >= 0x80;
}
bool IsQtext(unsigned char c) { return c == ' ' || c == '\t' || (c >= 33 && c <= 126 && c != '"' && c != '\\') || c >= 0x80; }
// Printable ASCII without the opening bracket, backslash and closing bracket (91 to 93).
bool IsDtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126); }
bool IsQuotable(unsigned char c) { return c == ' ' || c == '\t' || (c >= 33 && c <= 126) || c >= 0x80; }

// A recursive-descent reader over the text; each rule either consumes its
// production and returns true, or leaves the position where it was.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // addr-spec, or [display-name] "<" addr-spec ">", and nothing else.
  std::optional<std::string> Mailbox() {
    SkipBlanks();
    size_t start = pos_;
    if (auto spec = AddrSpec(); spec && AtEnd()) return spec;
    pos_ = start;
    Phrase();
    if (!Take('<')) return std::nullopt;
    auto spec = AddrSpec();
    if (!spec || !Take('>') || !AtEnd()) return std::nullopt;
    return spec;
  }

 private:
  std::optional<std::string> AddrSpec() {
    size_t start = pos_;
    if (!(DotAtom() || QuotedString()) || !Take('@') || !(DotAtom() || DomainLiteral())) {
      pos_ = start;
      return std::nullopt;
    }
    // Copied as written, so a quoted local part keeps its quotes.
    return std::string(text_.substr(start, pos_ - start));
  }

  // display-name: words (atoms, quoted strings, and the dots that older
  // mailers leave in names), separated by blanks.
  void Phrase() {
    while (Atom() || QuotedString() || Take('.')) SkipBlanks();
  }

  bool Atom() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsAtext(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool DotAtom() {
    size_t start = pos_;
    if (!Atom()) return false;
    // Every dot needs an atom after it: "john..doe" and "john." both fail and go back to the
    // start.
    while (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!Atom()) {
        pos_ = start;
        return false;
      }
    }
    return true;
  }

  bool QuotedString() {
    size_t start = pos_;
    if (!Take('"')) return false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      unsigned char c = text_[pos_];
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\' && pos_ + 1 < text_.size() && IsQuotable(text_[pos_ + 1])) {
        pos_ += 2;
      } else if (IsQtext(c)) {
        ++pos_;
      } else {
        break;
      }
    }
    if (Take('"')) return true;
    pos_ = start;
    return false;
  }

  bool DomainLiteral() {
    size_t start = pos_;
    if (!Take('[')) return false;
    while (pos_ < text_.size() && IsDtext(text_[pos_])) ++pos_;
    if (Take(']')) return true;
    pos_ = start;
    return false;
  }

  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> BareAddress(std::string_view mailbox) { return Parser(mailbox).Mailbox(); }

}  // namespace tallowmere::mail
