// For tests: what outside readers (libarchive, `unzip -t`) make of a zip.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace tallowmere::zipstream::testing {

// What an outside reader found in one entry.
struct Found {
  std::string name;
  bool folder = false;
  int64_t size = 0;
  std::string content{};  // kept up to 1 MiB
  std::time_t mtime = 0;
  mode_t permissions = 0;
};

// Reads every entry back with libarchive, either through the central
// directory (seekable) or front to back as a stream, the way a reader of a
// download in progress would. Fails on any warning, a bad CRC included.
inline std::vector<Found> ReadBack(const std::function<int(struct archive*)>& open, bool streaming) {
  struct archive* a = archive_read_new();
  if (streaming) {
    archive_read_support_format_zip_streamable(a);
  } else {
    archive_read_support_format_zip_seekable(a);
  }
  std::vector<Found> found;
  if (open(a) != ARCHIVE_OK) {
    ADD_FAILURE() << "open: " << archive_error_string(a);
    archive_read_free(a);
    return found;
  }
  struct archive_entry* entry = nullptr;
  int rc;
  std::vector<char> buffer(1 << 20);
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    Found f{.name = archive_entry_pathname_utf8(entry),
            .folder = archive_entry_filetype(entry) == AE_IFDIR,
            .mtime = archive_entry_mtime(entry),
            .permissions = static_cast<mode_t>(archive_entry_perm(entry))};
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) {
        ADD_FAILURE() << f.name << ": " << archive_error_string(a);
        break;
      }
      if (n == 0) break;
      f.size += n;
      if (f.content.size() < (1 << 20)) f.content.append(buffer.data(), std::min<size_t>(n, (1 << 20) - f.content.size()));
    }
    found.push_back(std::move(f));
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return found;
}

inline std::vector<Found> ReadBackFile(const std::filesystem::path& path, bool streaming) {
  return ReadBack([&](struct archive* a) { return archive_read_open_filename(a, path.c_str(), 1 << 16); }, streaming);
}

// An Info-ZIP program with `flag` over the file: its exit status and what it
// printed.
inline std::pair<int, std::string> RunInfoZip(const std::string& program, std::string_view flag,
                                              const std::filesystem::path& path) {
  std::string command = testutil::FindProgram(program) + " " + std::string(flag) + " '" + path.string() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) output.append(buffer.data(), n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// `unzip -t` over the file: every entry's data checked against its CRC.
inline std::pair<int, std::string> UnzipTest(const std::filesystem::path& path) { return RunInfoZip("unzip", "-t", path); }

// One central directory entry as `zipinfo -v` read it.
struct Listed {
  std::string name;
  uint64_t offset = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
};

// The number after `label` when the line, less its indent, starts with it.
inline std::optional<uint64_t> NumberAfter(std::string_view line, std::string_view label) {
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  if (!line.starts_with(label)) return std::nullopt;
  line.remove_prefix(label.size());
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return value;
}

// `zipinfo -v` over the file: Info-ZIP's reading of the end records (zip64
// ones included) and of every central directory entry, without the entries'
// data. Fails the test on an error status, or when the end record is not
// where the central directory's offset and length put it.
inline std::vector<Listed> ZipinfoListing(const std::filesystem::path& path) {
  auto [status, output] = RunInfoZip("zipinfo", "-v", path);
  EXPECT_EQ(status, 0) << output.substr(0, 4000);
  std::vector<Listed> listed;
  std::optional<uint64_t> actual_end, expected_end;
  std::string previous;  // the entry's name comes just before its offset
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (auto v = NumberAfter(line, "Actual end-cent-dir record offset:")) actual_end = v;
    if (auto v = NumberAfter(line, "Expected end-cent-dir record offset:")) expected_end = v;
    if (auto v = NumberAfter(line, "offset of local header from start of archive:")) {
      listed.push_back({.name = previous.substr(std::min(previous.find_first_not_of(' '), previous.size())),
                        .offset = *v});
    }
    if (!listed.empty()) {
      if (auto v = NumberAfter(line, "compressed size:")) listed.back().compressed = *v;
      if (auto v = NumberAfter(line, "uncompressed size:")) listed.back().uncompressed = *v;
    }
    if (line.find_first_not_of(' ') != std::string::npos) previous = line;
  }
  EXPECT_TRUE(actual_end && actual_end == expected_end) << output.substr(0, 4000);
  return listed;
}

inline void ExpectUnzipAccepts(const std::filesystem::path& path) {
  auto [status, output] = UnzipTest(path);
  EXPECT_EQ(status, 0) << output.substr(0, 4000);
  EXPECT_NE(output.find("No errors detected"), std::string::npos) << output.substr(0, 4000);
}

// One central directory record, read straight from the bytes.
struct CentralRecord {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
};

inline uint32_t Le(const std::string& s, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// For archives under 4 GiB with fewer than 65,535 entries.
inline std::vector<CentralRecord> CentralDirectory(const std::string& zip) {
  size_t end = zip.size() - 22;
  EXPECT_EQ(Le(zip, end, 4), 0x06054b50u);
  size_t count = Le(zip, end + 10, 2);
  size_t at = Le(zip, end + 16, 4);
  std::vector<CentralRecord> records;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(Le(zip, at, 4), 0x02014b50u);
    size_t name_length = Le(zip, at + 28, 2);
    records.push_back({zip.substr(at + 46, name_length), static_cast<uint16_t>(Le(zip, at + 8, 2)),
                       static_cast<uint16_t>(Le(zip, at + 10, 2))});
    at += 46 + name_length + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
  }
  return records;
}

}  // namespace tallowmere::zipstream::testing
