/*
 * Checks type detection with short hand-made file heads, and the extension table on its own. The
 * cases for SniffMime pair bytes with a name to show which of the two decides: a known signature
 * overrides the name, while plain text and unknown bytes defer to it when its extension is listed.
 */
#include <gtest/gtest.h>

#include "files/files.h"

namespace tallowmere::files {
namespace {

using namespace std::string_literals;

TEST(SniffMime, BytesFirstThenTheExtension) {
  struct Case {
    std::string head, name, type;
  };
  // The s suffix keeps embedded zero bytes, at which a plain C string would end. The MP4 head is
  // split into two literals because the "f" of "ftyp" would otherwise be read as part of the hex
  // escape; its size field, 0x18, equals the 24 bytes given.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "x.bin", "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "photo", "image/jpeg"},
      {"GIF89a\x01\0"s, "a.txt", "image/gif"},  // specific bytes win over the name
      {"%PDF-1.7\n"s, "doc", "application/pdf"},
      {"  <!DOCTYPE html><html>"s, "page", "text/html; charset=utf-8"},
      {"<p>hi</p>"s, "page", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>"s, "feed", "text/xml"},
      {"PK\x03\x04\x14\0"s, "a.zip", "application/zip"},
      {"\x1F\x8B\x08\0"s, "a.gz", "application/x-gzip"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "sound", "audio/wave"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "img", "image/webp"},
      {"ID3\x04\0"s, "song", "audio/mpeg"},
      {"OggS\0\x02"s, "a", "application/ogg"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "clip", "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "clip", "video/webm"},
      {"{\"a\": 1}"s, "data.json", "application/json"},
      {"{\"a\": 1}"s, "data", "text/plain; charset=utf-8"},
      {"\x01\x02\x03\x04"s, "notes.txt", "text/plain; charset=utf-8"},
      {"\x01\x02\x03\x04"s, "blob", "application/octet-stream"},
      {"plain words"s, "readme.md", "text/markdown; charset=utf-8"},
      {""s, "empty", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFhello"s, "x", "text/plain; charset=utf-8"},
      {"\xFE\xFFhi"s, "x", "text/plain; charset=utf-16be"},
      // Sound and film the bytes do not name take their extension's type.
      {"0&\xB2\x75\x8E\x66\xCF\x11"s, "song.WMA", "audio/x-ms-wma"},
      {"0&\xB2\x75\x8E\x66\xCF\x11"s, "film.wmv", "video/x-ms-wmv"},
      {"\0\0\x01\xBA\x44\0"s, "film.mpg", "video/mpeg"},
      {"\0\0\x01\xBA\x44\0"s, "film.mpeg", "video/mpeg"},
      {"\x47\x40\x11\x10\0\x42"s, "broadcast.ts", "video/mp2t"},
      {"\0\0\0\0\x47\x40\x11\x10"s, "camera.m2ts", "video/mp2t"},
      {"const a: number = 1;\n"s, "app.ts", "text/plain; charset=utf-8"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "album.mka", "audio/x-matroska"},
      {"fLaC\0\0\0\x22"s, "song.flac", "audio/flac"},
      {"\xFF\xF1\x50\x80\0\x1F"s, "song.aac", "audio/aac"},
  };
  for (const auto& c : cases) {
    // Name and bytes are printed on failure, since all cases share this one line.
    EXPECT_EQ(SniffMime(c.head, c.name), c.type) << c.name << " " << c.head;
  }
}

TEST(ExtensionMime, Table) {
  EXPECT_EQ(ExtensionMime("a.JPG"), "image/jpeg");
  // Only the last extension is looked up, so "tar" plays no part.
  EXPECT_EQ(ExtensionMime("b.tar.opus"), "audio/ogg");
  EXPECT_EQ(ExtensionMime("main.cpp"), "text/plain; charset=utf-8");
  EXPECT_EQ(ExtensionMime("movie.mkv"), "video/x-matroska");
  // No dot, nothing after the dot and an unlisted extension all give the same empty answer.
  EXPECT_EQ(ExtensionMime("noext"), "");
  EXPECT_EQ(ExtensionMime("trailing."), "");
  EXPECT_EQ(ExtensionMime("x.docx"), "");
}

}  // namespace
}  // namespace tallowmere::files
