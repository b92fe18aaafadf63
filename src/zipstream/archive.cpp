/*
 * Builds zip records as little-endian byte strings and passes them, with the entries' data between
 * them, through a 64 KiB buffer onto a writer that is never asked to seek. Each entry has a Record
 * that is filled while its data is copied and kept until Finish, which turns the kept records into
 * the central directory. Entry offsets, compressed sizes and the directory's place are all read
 * off the running offset_, so output has to go through Emit. A refused name leaves the archive
 * usable, but a failure while an entry is being written breaks it for good.
 */
#include "zipstream/archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "kernel/text.h"

namespace tallowmere::zipstream {
namespace {

// Written low byte first, each signature begins with the letters "PK": 0x04034b50 becomes 50 4b 03
// 04.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersionZip64 = 45;
// The high byte names the system, the low byte the version. Unix here tells readers to take the
// mode from the upper half of the external attributes.
constexpr uint16_t kMadeByUnix = 3 << 8;

constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;  // "UT": the modification time in Unix seconds

constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
// Deflate may grow incompressible content a little, so an announced size
// this close to 4 GiB already takes zip64 fields.
constexpr int64_t kLocalZip64From = 0xFF000000;

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kOutputBuffer = 64 * 1024;

// Little-endian record fields, appended in order.
class Bytes {
 public:
  Bytes& U16(uint16_t v) { return Put(v, 2); }
  Bytes& U32(uint32_t v) { return Put(v, 4); }
  Bytes& U64(uint64_t v) { return Put(v, 8); }
  Bytes& Append(std::string_view s) {
    data_.append(s);
    return *this;
  }
  const std::string& str() const { return data_; }

 private:
  // Shifts out the lowest byte first, whatever the machine's own byte order: U16(0x5455) appends
  // 55 54.
  Bytes& Put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string data_;
};

// 0xFFFFFFFF is the marker for "see the zip64 field", so a value of exactly that size counts as
// too large too. The >= tests in CentralHeader have to agree with this one.
uint32_t Clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01, the first day the format can hold
};

// In UTC; the "UT" field carries the exact second for readers that know it.
DosTime ToDos(std::time_t t) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year < 80) return {};
  // The year has seven bits counted from 1980, so 2107 is the last; later times become 2107-12-31
  // 23:59:58.
  if (tm.tm_year > 207) return {.time = (23 << 11) | (59 << 5) | 29, .date = (127 << 9) | (12 << 5) | 31};
  // Seconds are halved to fit five bits. 2024-05-06 07:08:09 gives time 7<<11 | 8<<5 | 4 and date
  // 44<<9 | 5<<5 | 6, which reads back as 07:08:08.
  return {.time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2),
          .date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

// The name is judged as it would be stored, while the message quotes what the caller passed.
// AddFolder needs the difference: "///" is stored as "/" and refused as empty.
Status CheckName(std::string_view name, std::string_view shown) {
  auto bad = [&](std::string_view reason) {
    return Fail(ErrBadName, fmt::format("zipstream: bad entry name {}: {}", Quote(shown), reason));
  };
  if (name.empty() || name == "/") return bad("empty");
  // The headers hold the name's length in 16 bits.
  if (name.size() > kMax16) return bad("longer than 65,535 bytes");
  if (name.front() == '/') return bad("begins with \"/\"");
  if (name.find('\0') != std::string_view::npos) return bad("holds a NUL byte");
  if (!ValidUTF8(name)) return bad("not UTF-8");
  return {};
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Raw deflate (no zlib header), kept across entries and reset for each.
class Deflater {
 public:
  Deflater() {
    // Negative window bits make zlib leave out its header and checksum, as zip entries require;
    // the CRC-32 is kept separately.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// What the central directory needs to know of an entry. The constructor sets name, times and
// attributes, the Add methods set flags, method and offset, and the copying sets the CRC and
// sizes; a folder keeps zeros for those.
struct Archive::Record {
  std::string name;
  uint16_t flags = 0;
  Method method = Method::kStore;
  DosTime dos;
  std::optional<int32_t> unix_time;
  uint32_t external_attributes = 0;
  bool local_zip64 = false;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;

  Record(std::string entry_name, Time modified, mode_t mode) : name(std::move(entry_name)) {
    if (!IsAscii(name)) flags |= kFlagUTF8;
    std::time_t t = std::chrono::system_clock::to_time_t(modified);
    dos = ToDos(t);
    // The "UT" field holds a signed 32-bit time. A time outside that range gets no such field,
    // leaving only the clamped DOS time.
    if (t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max()) {
      unix_time = static_cast<int32_t>(t);
    }
    external_attributes = static_cast<uint32_t>(mode) << 16;
    if (S_ISDIR(mode)) external_attributes |= 0x10;  // the MS-DOS folder attribute
  }

  void AppendTimestamp(Bytes& extra) const {
    if (!unix_time) return;
    // Five bytes of payload: a flag byte of 1, saying that only the modification time follows, and
    // its four bytes.
    extra.U16(kExtraTimestamp).U16(5).Append(std::string_view("\x01", 1)).U32(static_cast<uint32_t>(*unix_time));
  }

  // The CRC is written as zero because the data has not been read yet. For a folder zero is the
  // final value; for a file the data descriptor brings the real one.
  std::string LocalHeader() const {
    Bytes extra;
    if (local_zip64) extra.U16(kExtraZip64).U16(16).U64(0).U64(0);  // the sizes follow the data
    AppendTimestamp(extra);
    uint32_t unknown = local_zip64 ? kMax32 : 0;
    Bytes h;
    h.U32(kLocalHeaderSig).U16(local_zip64 ? kVersionZip64 : kVersion20).U16(flags);
    h.U16(static_cast<uint16_t>(method)).U16(dos.time).U16(dos.date);
    h.U32(0).U32(unknown).U32(unknown);
    h.U16(static_cast<uint16_t>(name.size())).U16(static_cast<uint16_t>(extra.str().size()));
    return h.Append(name).Append(extra.str()).str();
  }

  // The width of the sizes has to follow local_zip64, since a streaming reader learns from the
  // local header whether to expect 4 or 8 bytes. The narrowing casts lose nothing, as WriteEntry
  // refuses larger sizes first.
  std::string DataDescriptor() const {
    Bytes d;
    d.U32(kDataDescriptorSig).U32(crc);
    if (local_zip64) return d.U64(compressed).U64(uncompressed).str();
    return d.U32(static_cast<uint32_t>(compressed)).U32(static_cast<uint32_t>(uncompressed)).str();
  }

  // The zip64 field lists only the values whose 32-bit places hold the marker, in the fixed order
  // uncompressed, compressed, offset. A file of 4 GiB + 1 zeros that deflates to a few MiB near
  // the start carries 8 bytes there, the uncompressed size alone.
  std::string CentralHeader() const {
    Bytes zip64;
    if (uncompressed >= kMax32) zip64.U64(uncompressed);
    if (compressed >= kMax32) zip64.U64(compressed);
    if (offset >= kMax32) zip64.U64(offset);
    Bytes extra;
    if (!zip64.str().empty()) extra.U16(kExtraZip64).U16(static_cast<uint16_t>(zip64.str().size())).Append(zip64.str());
    AppendTimestamp(extra);
    uint16_t version = local_zip64 || !zip64.str().empty() ? kVersionZip64 : kVersion20;
    Bytes h;
    h.U32(kCentralHeaderSig).U16(kMadeByUnix | version).U16(version).U16(flags);
    h.U16(static_cast<uint16_t>(method)).U16(dos.time).U16(dos.date);
    h.U32(crc).U32(Clamp32(compressed)).U32(Clamp32(uncompressed));
    h.U16(static_cast<uint16_t>(name.size())).U16(static_cast<uint16_t>(extra.str().size()));
    h.U16(0).U16(0).U16(0).U32(external_attributes).U32(Clamp32(offset));
    return h.Append(name).Append(extra.str()).str();
  }
};

Archive::Archive(Writer& out) : out_(out) {}

// Defined here because Record and Deflater are incomplete types in the header, and destroying the
// members needs them whole.
Archive::~Archive() = default;

Status Archive::Guard() const {
  if (finished_) return Fail(ErrFinished);
  if (broken_) return Fail(ErrBroken, std::string(ErrBroken.text) + ": " + broken_->Message());
  return {};
}

// Counts the bytes as soon as they are taken, buffered or not, so that offsets are right before
// anything reaches the writer. The buffer is flushed before a large piece goes straight out, which
// keeps the order.
Status Archive::Emit(std::string_view bytes) {
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() > kOutputBuffer) TRY(Flush());
  if (bytes.size() >= kOutputBuffer) return out_.Write(bytes);
  buffer_.append(bytes);
  return {};
}

Status Archive::Flush() {
  if (buffer_.empty()) return {};
  auto status = out_.Write(buffer_);
  buffer_.clear();
  return status;
}

// The call that failed returns the error itself; later calls get ErrBroken with this message from
// Guard.
Status Archive::Fails(Error error) {
  broken_ = error;
  return Fail(std::move(error));
}

Status Archive::AddFolder(std::string_view name, Time modified) {
  TRY(Guard());
  std::string folder(name);
  while (folder.ends_with('/')) folder.pop_back();
  folder += '/';
  // Checked before anything is emitted, so a bad name returns without marking the archive broken.
  TRY(CheckName(folder, name));
  Record record(std::move(folder), modified, S_IFDIR | 0755);
  record.offset = offset_;
  if (auto written = Emit(record.LocalHeader()); !written) return Fails(written.error());
  records_.push_back(std::move(record));
  return {};
}

Status Archive::AddFile(const FileEntry& entry, Reader& content) {
  TRY(Guard());
  TRY(CheckName(entry.name, entry.name));
  if (entry.name.ends_with('/')) return Fail(ErrBadName, fmt::format("zipstream: bad entry name {}: ends in \"/\"", Quote(entry.name)));
  Record record(entry.name, entry.modified, S_IFREG | 0644);
  record.flags |= kFlagDataDescriptor;
  record.method = entry.method;
  // Decided before the data is seen, because the local header goes out first. The announced size
  // is used for nothing else and is not compared with the real length.
  record.local_zip64 = entry.size < 0 || entry.size >= kLocalZip64From;
  record.offset = offset_;
  if (auto written = WriteEntry(content, record); !written) return Fails(written.error());
  records_.push_back(std::move(record));
  return {};
}

Status Archive::WriteEntry(Reader& content, Record& record) {
  TRY(Emit(record.LocalHeader()));
  // Taken after the header, so that the difference at the end is the data alone.
  uint64_t data_start = offset_;
  TRY(record.method == Method::kDeflate ? CopyDeflated(content, record) : CopyStored(content, record));
  record.compressed = offset_ - data_start;
  // This entry promised 32-bit sizes, and its descriptor cannot hold these. The data is already
  // out by now, so the caller marks the archive broken.
  if (!record.local_zip64 && (record.compressed >= kMax32 || record.uncompressed >= kMax32)) {
    return Fail(ErrSizeMismatch);
  }
  return Emit(record.DataDescriptor());
}

// Reads the next chunk into the buffer and adds it to the CRC and size.
Result<std::string_view> Archive::ReadChunk(Reader& content, Record& record) {
  if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
  size_t n = TRY(content.Read(std::span<char>(chunk_.get(), kChunk)));
  record.crc = static_cast<uint32_t>(crc32_z(record.crc, reinterpret_cast<const Bytef*>(chunk_.get()), n));
  record.uncompressed += n;
  return std::string_view(chunk_.get(), n);
}

Status Archive::CopyStored(Reader& content, Record& record) {
  for (;;) {
    std::string_view chunk = TRY(ReadChunk(content, record));
    if (chunk.empty()) return {};
    TRY(Emit(chunk));
  }
}

Status Archive::CopyDeflated(Reader& content, Record& record) {
  if (!deflater_) deflater_ = std::make_unique<Deflater>();
  if (!deflater_->ok() || deflateReset(&deflater_->stream()) != Z_OK) return Fail(Error::Msg("zipstream: deflate setup failed"));
  z_stream& z = deflater_->stream();
  char out[kOutputBuffer];
  for (;;) {
    std::string_view chunk = TRY(ReadChunk(content, record));
    // The empty last chunk finishes the stream, so even empty content yields a valid, short
    // deflate stream.
    int flush = chunk.empty() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
      // Z_BUF_ERROR is no failure: when the output was filled exactly, the next call may have
      // nothing left to do.
      if (rc == Z_STREAM_ERROR) return Fail(Error::Msg("zipstream: deflate failed"));
      TRY(Emit(std::string_view(out, sizeof out - z.avail_out)));
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) return {};
  }
}

Status Archive::Finish() {
  TRY(Guard());
  uint64_t directory_start = offset_;
  for (const auto& record : records_) {
    if (auto written = Emit(record.CentralHeader()); !written) return Fails(written.error());
  }
  uint64_t directory_size = offset_ - directory_start;
  uint64_t entries = records_.size();
  Bytes end;
  // 65,535 entries already need zip64, because 0xFFFF in the count is itself the marker.
  bool zip64 = entries >= kMax16 || directory_start >= kMax32 || directory_size >= kMax32;
  if (zip64) {
    uint64_t zip64_end = offset_;
    // 44 is the length of the record after its signature and this length field: 12 bytes of
    // versions and disk numbers and four 8-byte values.
    end.U32(kZip64EndSig).U64(44).U16(kMadeByUnix | kVersionZip64).U16(kVersionZip64).U32(0).U32(0);
    end.U64(entries).U64(entries).U64(directory_size).U64(directory_start);
    end.U32(kZip64LocatorSig).U32(0).U64(zip64_end).U32(1);
  }
  // Once the zip64 records exist, all of these fields carry markers, even those whose value would
  // have fitted.
  uint16_t count = zip64 ? kMax16 : static_cast<uint16_t>(entries);
  end.U32(kEndSig).U16(0).U16(0).U16(count).U16(count);
  end.U32(zip64 ? kMax32 : static_cast<uint32_t>(directory_size));
  end.U32(zip64 ? kMax32 : static_cast<uint32_t>(directory_start)).U16(0);
  auto written = Emit(end.str());
  if (written) written = Flush();
  if (!written) return Fails(written.error());
  // Set only after the flush, so a failed last write leaves the archive broken, not finished.
  finished_ = true;
  return {};
}

}  // namespace tallowmere::zipstream
