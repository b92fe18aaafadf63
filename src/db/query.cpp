/*
 * Runs statements against SQLite over a leased connection and hands their cells back as C++
 * values. A query moves its prepared statement and the lease together into Rows, so the connection
 * stays taken for as long as Rows holds it. Each step yields a RowView, which reads straight from
 * the statement and is good until the next step; Copy turns it into a Row that owns its cells.
 * Closing gives back the statement first, then the lease, and reports how that went, which the
 * destructor cannot do.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "db/connection.h"
#include "db/db.h"
#include "kernel/strconv.h"

namespace tallowmere::db {
namespace {

// SQLite binds a null pointer as NULL, so empty text and bytes need a real one.
const char* NonNull(std::string_view s) { return s.data() ? s.data() : ""; }

// Casting a double outside the range is undefined, so both ends are cut off first. The bound is
// 2^63, since the largest int64_t has no exact double. NaN fails every comparison and needs its
// own test.
int64_t ClampToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The leading number of a text, as SQLite reads "12abc" as 12; 0 when none.
template <typename T>
T LeadingNumber(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return 0;
  T value = 0;
  // from_chars skips no blanks itself, hence the search above. It leaves value at 0 when no number
  // starts here or the number does not fit T.
  std::from_chars(text.data() + start, text.data() + text.size(), value);
  return value;
}

// Goes by the type of the stored value, which in SQLite can differ from row to row. Text and blobs
// both become std::string, so a Row cannot tell them apart.
Row::Cell ReadCell(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      // SQLite gives a null pointer for a blob of length zero.
      return std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

// For "UNIQUE constraint failed: users.email" the result is "users.email"; an index over several
// columns gives them separated by ", ".
std::optional<std::string> UniqueColumns(const Error& error) {
  static constexpr std::string_view kPrefix = "UNIQUE constraint failed: ";
  if (!error.Is(ErrUnique)) return std::nullopt;
  const std::string& message = error.Message();
  size_t start = message.find(kPrefix);
  if (start == std::string::npos) return std::nullopt;
  start += kPrefix.size();
  // Without a line break find returns npos, and the count is then so large that substr stops at
  // the end of the message.
  return message.substr(start, message.find('\n', start) - start);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a view needs to live only until
// the bind returns. Indexes start at 1, as SQLite counts parameters.
int Value::BindTo(sqlite3_stmt* stmt, int index) const {
  return std::visit(
      Overloaded{
          [&](std::monostate) { return sqlite3_bind_null(stmt, index); },
          [&](int64_t n) { return sqlite3_bind_int64(stmt, index, n); },
          [&](double x) { return sqlite3_bind_double(stmt, index, x); },
          [&](std::string_view s) {
            return sqlite3_bind_text64(stmt, index, NonNull(s), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          },
          [&](const std::string& s) {
            return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          },
          [&](Blob b) { return sqlite3_bind_blob64(stmt, index, NonNull(b.bytes), b.bytes.size(), SQLITE_TRANSIENT); },
      },
      v_);
}

const Row::Cell& Row::At(int i) const {
  if (i < 0 || i >= Columns()) Fatal(fmt::format("db: column {} read from a row of {}", i, Columns()));
  return cells_[static_cast<size_t>(i)];
}

bool Row::IsNull(int i) const { return std::holds_alternative<std::monostate>(At(i)); }

// NULL and empty text both come out as ""; OptText keeps them apart.
std::string Row::Text(int i) const {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](int64_t n) { return fmt::format("{}", n); },
                        [](double x) { return fmt::format("{}", x); },
                        [](const std::string& s) { return s; },
                    },
                    At(i));
}

// Moves the string out of the row, so a text column should be taken once: a second read finds
// whatever the move left. At runs first and checks the index for the direct access to cells_.
std::string Row::TakeText(int i) {
  if (std::holds_alternative<std::string>(At(i))) return std::move(std::get<std::string>(cells_[static_cast<size_t>(i)]));
  return Text(i);
}

// NULL becomes empty text, which ParseTime turns into the default Instant.
Instant Row::Time(int i) const {
  if (const auto* text = std::get_if<std::string>(&At(i))) return ParseTime(*text);
  return ParseTime(Text(i));
}

// Fractions are cut toward zero, so 2.9 gives 2; NULL gives 0, which OptInt tells from a stored 0.
int64_t Row::Int(int i) const {
  return std::visit(Overloaded{
                        [](std::monostate) -> int64_t { return 0; },
                        [](int64_t n) { return n; },
                        [](double x) { return ClampToInt(x); },
                        [](const std::string& s) { return LeadingNumber<int64_t>(s); },
                    },
                    At(i));
}

double Row::Double(int i) const {
  return std::visit(Overloaded{
                        [](std::monostate) { return 0.0; },
                        [](int64_t n) { return static_cast<double>(n); },
                        [](double x) { return x; },
                        [](const std::string& s) { return LeadingNumber<double>(s); },
                    },
                    At(i));
}

std::optional<std::string> Row::OptText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<int64_t> Row::OptInt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

// Emptying the other's stmt_ keeps its destructor from releasing the same statement a second time.
Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)), stmt_(std::exchange(other.stmt_, nullptr)), done_(other.done_) {}

Rows::~Rows() {
  if (stmt_) lease_->Release(stmt_);
}

// The statement belongs to the leased connection and must go back before the lease does. No row
// may be read after this.
Status Rows::Close() {
  if (stmt_) lease_->Release(std::exchange(stmt_, nullptr));
  return lease_.ReleaseDurably();
}

// Stepping a finished statement would start it over, so done_ remembers the end. It is set after
// an error too: the error is reported once, and later calls look like a normal end.
Result<std::optional<RowView>> Rows::NextView() {
  if (done_) return std::nullopt;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    done_ = true;
    return std::nullopt;
  }
  if (rc != SQLITE_ROW) {
    done_ = true;
    return Fail(SqliteError(sqlite3_db_handle(stmt_), rc));
  }
  return RowView(stmt_);
}

Result<std::optional<Row>> Rows::Next() {
  std::optional<RowView> view = TRY(NextView());
  if (!view) return std::nullopt;
  return view->Copy();
}

int RowView::Columns() const { return sqlite3_column_count(stmt_); }

void RowView::Check(int i) const {
  if (i < 0 || i >= Columns()) Fatal(fmt::format("db: column {} read from a row of {}", i, Columns()));
}

bool RowView::IsNull(int i) const {
  Check(i);
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

// Text and integers, what a scan reads, straight from the statement; any
// other cell converts as Row does.
std::string RowView::TakeText(int i) const {
  Check(i);
  if (sqlite3_column_type(stmt_, i) == SQLITE_TEXT) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  // A Row of one cell, so the conversion rules stay in one place; the column is therefore 0 here.
  return Row({ReadCell(stmt_, i)}).Text(0);
}

int64_t RowView::Int(int i) const {
  Check(i);
  if (sqlite3_column_type(stmt_, i) == SQLITE_INTEGER) return sqlite3_column_int64(stmt_, i);
  return Row({ReadCell(stmt_, i)}).Int(0);
}

Instant RowView::Time(int i) const {
  Check(i);
  if (sqlite3_column_type(stmt_, i) == SQLITE_TEXT) {
    // The view points into SQLite's own memory, so it is parsed at once and not kept.
    return ParseTime(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt_, i))));
  }
  return Row({ReadCell(stmt_, i)}).Time(0);
}

Row RowView::Copy() const {
  const int columns = Columns();
  std::vector<Row::Cell> cells;
  cells.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) cells.push_back(ReadCell(stmt_, i));
  return Row(std::move(cells));
}

Status Querier::ExecScript(std::string_view script) {
  Lease lease = TRY(Connect());
  return lease->ExecScript(script);
}

Result<ExecResult> Querier::ExecValues(std::string_view sql, std::span<const Value> values) {
  Lease lease = TRY(Connect());
  ExecResult result = TRY(lease->Run(sql, values));
  // A failure here fails the whole call, even though the statement itself ran.
  TRY(lease.ReleaseDurably());
  return result;
}

Result<Rows> Querier::QueryValues(std::string_view sql, std::span<const Value> values) {
  Lease lease = TRY(Connect());
  sqlite3_stmt* stmt = TRY(lease->Prepare(sql, values));
  return Rows(std::move(lease), stmt);
}

// Reads the first row and ignores further ones; having none is the error ErrNoRows. The row is a
// copy, so it outlives the Close.
Result<Row> Querier::QueryRowValues(std::string_view sql, std::span<const Value> values) {
  Rows rows = TRY(QueryValues(sql, values));
  std::optional<Row> row = TRY(rows.Next());
  if (!row) return Fail(ErrNoRows);
  TRY(rows.Close());
  return std::move(*row);
}

// No rows give an empty vector, not an error. A failure halfway drops the rows read so far.
Result<std::vector<Row>> Querier::QueryAllValues(std::string_view sql, std::span<const Value> values) {
  Rows rows = TRY(QueryValues(sql, values));
  std::vector<Row> all;
  while (std::optional<Row> row = TRY(rows.Next())) all.push_back(std::move(*row));
  TRY(rows.Close());
  return all;
}

}  // namespace tallowmere::db
