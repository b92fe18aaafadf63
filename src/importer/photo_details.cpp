#include <algorithm>
#include <array>

#include "importer/meta.h"
#include "importer/rules.h"

namespace tallowmere::importer {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A lenient CSV reader: comma-separated, any number of fields per row,
// quotes inside unquoted fields taken as they are, a quote inside a quoted
// field that is not doubled and not closing it kept, line ends "\n" or
// "\r\n", empty lines passed over. Reads at most `limit` bytes.
class CsvReader {
 public:
  CsvReader(Reader& reader, size_t limit) : reader_(reader), left_(limit) {}

  // The next row; false at the end or on a reading error.
  bool Next() {
    count_ = 0;
    int c = Get();
    while (c == '\n') {
      const char* data = buffer_.data();
      while (pos_ < len_ && data[pos_] == '\n') ++pos_;
      c = Get();
    }
    if (c < 0) return false;
    Field().clear();
    enum { kStart, kPlain, kQuoted, kAfterQuote } state = kStart;
    for (; c >= 0; c = Get()) {
      if (state == kQuoted) {
        if (c == '"') state = kAfterQuote;
        else AppendRun(c, "\"\r");
      } else if (c == ',' || c == '\n') {
        if (!EndField(c)) return true;
        state = kStart;
      } else if (state == kStart && c == '"') {
        state = kQuoted;
      } else if (state == kAfterQuote) {
        // A lone quote inside a quoted field stays.
        Field() += '"';
        if (c != '"') Field() += static_cast<char>(c);
        state = kQuoted;
      } else {
        AppendRun(c, ",\n\r");
        state = kPlain;
      }
    }
    if (c == kError) return false;
    ++count_;
    return true;
  }

  size_t size() const { return count_; }
  const std::string& operator[](size_t i) const { return fields_[i]; }

 private:
  static constexpr int kEnd = -1;
  static constexpr int kError = -2;

  std::string& Field() {
    if (fields_.size() <= count_) fields_.emplace_back();
    return fields_[count_];
  }

  // Appends `c` and the bytes after it in the buffer up to one of `stops`.
  void AppendRun(int c, std::string_view stops) {
    Field() += static_cast<char>(c);
    std::string_view rest(buffer_.data() + pos_, len_ - pos_);
    size_t n = std::min(rest.find_first_of(stops), rest.size());
    Field().append(rest.substr(0, n));
    pos_ += n;
  }

  // Closes the current field; false when it closed the row.
  bool EndField(int c) {
    ++count_;
    if (c == '\n') return false;
    Field().clear();
    return true;
  }

  // The next byte with "\r\n" read as "\n" and a "\r" before the end
  // dropped; kEnd or kError after the last.
  int Get() {
    int c = Byte();
    if (c != '\r') return c;
    int next = Byte();
    if (next == '\n' || next == kEnd) return next;
    if (next >= 0) --pos_;
    return next == kError ? kError : '\r';
  }

  int Byte() {
    if (pos_ == len_ && !Fill()) return failed_ ? kError : kEnd;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }

  bool Fill() {
    if (left_ == 0 || failed_) return false;
    auto n = reader_.Read(std::span<char>(buffer_.data(), std::min(buffer_.size(), left_)));
    if (!n) failed_ = true;
    if (!n || *n == 0) return false;
    left_ -= *n;
    pos_ = 0;
    len_ = *n;
    return true;
  }

  Reader& reader_;
  size_t left_;
  std::array<char, 65536> buffer_;
  size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
  std::vector<std::string> fields_;
  size_t count_ = 0;
};

// The cell without a leading byte-order mark and surrounding white space;
// inner runs of white space become one space, which changes no match, since
// the two column names hold none.
std::string HeaderName(std::string_view cell) {
  if (cell.starts_with(kByteOrderMark)) cell.remove_prefix(kByteOrderMark.size());
  return CollapseWhiteSpace(cell);
}

}  // namespace

void parsePhotoDetails(Reader& reader, AppleDates& dates) {
  CsvReader csv(reader, kMaxPhotoDetailsBytes);
  if (!csv.Next()) return;
  std::optional<size_t> name_column, date_column;
  for (size_t i = 0; i < csv.size(); ++i) {
    std::string name = HeaderName(csv[i]);
    if (name == "imgName") name_column = i;
    if (name == "originalCreationDate") date_column = i;
  }
  if (!name_column || !date_column) return;
  size_t needed = std::max(*name_column, *date_column) + 1;
  while (dates.size() < kMaxAppleDates && csv.Next()) {
    if (csv.size() < needed) continue;
    if (auto taken = parseAppleDate(csv[*date_column])) dates.insert_or_assign(csv[*name_column], photoMeta{.taken = taken});
  }
}

}  // namespace tallowmere::importer
