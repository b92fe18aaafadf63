/*
 * Reads the size, format and EXIF data of images and makes JPEG thumbnails, calling libvips and
 * libexif through the table that OpenImageLibrary gives. ReadImage and ImageThumb both begin with
 * InitImages; OpenHeader then wraps the content reader in a libvips source and opens an image
 * whose pixels are decoded later, so the reader must outlive that image. libvips reports errors
 * through a shared text buffer, which VipsError reads and empties. ReadImage leaves the metadata
 * as it was when the image cannot be opened, while ImageThumb returns an error built on
 * ErrNoThumbnail.
 */
#include "media/image.h"

#include "media/image_library.h"

#include <array>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tallowmere::media {
namespace {

// Only reached once InitImages has succeeded.
const ImageLibrary& Lib() { return **OpenImageLibrary(); }

// InitImages unblocks these loaders and FormatOf accepts them, so an entry added here both lets
// libvips decode the format and sets the name that ends up in meta.container.
constexpr std::array<std::pair<std::string_view, const char*>, 4> kLoaders = {{{"jpeg", "VipsForeignLoadJpegSource"},
                                                                              {"png", "VipsForeignLoadPngSource"},
                                                                              {"gif", "VipsForeignLoadNsgifSource"},
                                                                              {"webp", "VipsForeignLoadWebpSource"}}};

struct SourceUnref {
  void operator()(VipsSource* source) const { Lib().g_object_unref(source); }
};
using SourcePtr = std::unique_ptr<VipsSource, SourceUnref>;

gint64 ReadCallback(VipsSourceCustom*, void* buffer, gint64 length, void* user) {
  auto* reader = static_cast<blobs::Content*>(user);
  auto n = reader->Read(std::span<char>(static_cast<char*>(buffer), static_cast<size_t>(length)));
  return n ? static_cast<gint64>(*n) : -1;
}

gint64 SeekCallback(VipsSourceCustom*, gint64 offset, int whence, void* user) {
  auto* reader = static_cast<blobs::Content*>(user);
  auto at = reader->Seek(offset, whence);
  return at ? *at : -1;
}

// A libvips source over the reader from its start.
Result<SourcePtr> SourceOf(blobs::Content& reader) {
  // The reader may stand anywhere, as ImageThumb can open the same one twice; without the rewind
  // the second open would begin in the middle of the content.
  TRY(reader.Seek(0, 0));
  VipsSourceCustom* custom = Lib().vips_source_custom_new();
  Lib().g_signal_connect_data(custom, "read", G_CALLBACK(ReadCallback), &reader, nullptr, GConnectFlags{});
  Lib().g_signal_connect_data(custom, "seek", G_CALLBACK(SeekCallback), &reader, nullptr, GConnectFlags{});
  return SourcePtr(&custom->parent_object);
}

std::string VipsError() {
  // The text is copied before the clear empties libvips's buffer. Without the clear, this message
  // would show up again in front of the next one.
  std::string text = Lib().vips_error_buffer();
  Lib().vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "cannot decode image" : text;
}

// The format of the one allowed loader that takes the source, or "".
std::string FormatOf(VipsSource* source) {
  const char* loader = Lib().vips_foreign_find_load_source(source);
  if (loader == nullptr) return "";
  const std::string_view name(loader);
  for (const auto& [format, class_name] : kLoaders) {
    if (name == class_name) return std::string(format);
  }
  return "";
}

struct Header {
  ImagePtr image;
  std::string format;
};

Result<Header> OpenHeader(blobs::Content& reader, const char* options = "") {
  SourcePtr source = TRY(SourceOf(reader));
  std::string format = FormatOf(source.get());
  if (format.empty()) return Fail(Error::Msg(VipsError()));
  VipsImage* image = Lib().vips_image_new_from_source(source.get(), options, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) return Fail(Error::Msg(VipsError()));
  return Header{ImagePtr(image), std::move(format)};
}

// ---- EXIF ----

struct ExifUnref {
  void operator()(ExifData* data) const { Lib().exif_data_unref(data); }
};

std::string Printable(const unsigned char* data, unsigned size) {
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // Drops the NUL that ends an EXIF string, along with control bytes and non-ASCII ones; nothing
    // is put in their place.
    if (data[i] >= 0x20 && data[i] < 0x7f) out += static_cast<char>(data[i]);
  }
  return out;
}

// One value of an entry in its text form; rationals quoted inside a list.
std::string ValueText(const ExifEntry* e, ExifByteOrder order, unsigned i, bool listed) {
  // Stays within the entry because EntryText has checked that its size covers all components.
  const unsigned char* p = e->data + i * Lib().exif_format_get_size(e->format);
  switch (e->format) {
    case EXIF_FORMAT_BYTE: return std::to_string(*p);
    case EXIF_FORMAT_SBYTE: return std::to_string(static_cast<signed char>(*p));
    case EXIF_FORMAT_SHORT: return std::to_string(Lib().exif_get_short(p, order));
    case EXIF_FORMAT_SSHORT: return std::to_string(Lib().exif_get_sshort(p, order));
    case EXIF_FORMAT_LONG: return std::to_string(Lib().exif_get_long(p, order));
    case EXIF_FORMAT_SLONG: return std::to_string(Lib().exif_get_slong(p, order));
    case EXIF_FORMAT_RATIONAL: {
      ExifRational r = Lib().exif_get_rational(p, order);
      std::string text = fmt::format("{}/{}", r.numerator, r.denominator);
      return listed ? "\"" + text + "\"" : text;
    }
    case EXIF_FORMAT_SRATIONAL: {
      ExifSRational r = Lib().exif_get_srational(p, order);
      std::string text = fmt::format("{}/{}", r.numerator, r.denominator);
      return listed ? "\"" + text + "\"" : text;
    }
    case EXIF_FORMAT_FLOAT: {
      float f;
      std::memcpy(&f, p, sizeof f);
      return fmt::format("{}", f);
    }
    case EXIF_FORMAT_DOUBLE: {
      double d;
      std::memcpy(&d, p, sizeof d);
      return fmt::format("{}", d);
    }
    default: return "";
  }
}

std::string EntryText(const ExifEntry* e, ExifByteOrder order) {
  if (e->format == EXIF_FORMAT_ASCII || e->format == EXIF_FORMAT_UNDEFINED) return Printable(e->data, e->size);
  const unsigned size = Lib().exif_format_get_size(e->format);
  // An entry with an unknown format, no values or less data than its count calls for gives an
  // empty text: three rationals at 8 bytes need 24. ValueText relies on this check.
  if (size == 0 || e->components == 0 || e->size < e->components * size) return "";
  if (e->components == 1) return ValueText(e, order, 0, false);
  // Two shorts give [100,200], two rationals ["24/1","70/1"].
  std::string out = "[";
  for (unsigned i = 0; i < e->components; ++i) out += (i ? "," : "") + ValueText(e, order, i, true);
  return out + "]";
}

ExifEntry* Find(ExifData* data, ExifIfd ifd, int tag) {
  return Lib().exif_content_get_entry(data->ifd[ifd], static_cast<ExifTag>(tag));
}

// The tag in the first directory that holds it.
ExifEntry* FindAny(ExifData* data, int tag) {
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ++ifd) {
    if (ExifEntry* e = Find(data, static_cast<ExifIfd>(ifd), tag)) return e;
  }
  return nullptr;
}

// "+02:00" as seconds east of UTC.
std::optional<long> ParseOffset(std::string_view text) {
  int h = 0, m = 0;
  char sign = 0;
  // The sign is read on its own and applied to the whole sum below, so -03:30 gives -(10800 +
  // 1800) = -12600. Text that lacks one of the three parts gives nothing, and TakenAt then falls
  // back to the local zone.
  if (std::sscanf(std::string(text).c_str(), "%c%2d:%2d", &sign, &h, &m) != 3 || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  const long seconds = h * 3600L + m * 60L;
  return sign == '-' ? -seconds : seconds;
}

std::string Rfc3339(const std::tm& t, long offset) {
  std::string zone = "Z";
  if (offset != 0) {
    const long a = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, zone);
}

std::optional<std::string> TakenAt(ExifData* data) {
  // Each of the two date tags has its own offset tag, so date and offset are switched together;
  // one date with the other's offset could name a wrong instant.
  ExifEntry* e = Find(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  int offset_tag = 0x9011;  // OffsetTimeOriginal
  if (e == nullptr) {
    e = Find(data, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
    offset_tag = 0x9010;  // OffsetTime
  }
  if (e == nullptr || e->format != EXIF_FORMAT_ASCII) return std::nullopt;
  std::tm t{};
  const std::string text = Printable(e->data, e->size);
  if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024:05:17 is held as 124, 4 and 17;
  // Rfc3339 adds both back.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  if (ExifEntry* zone = Find(data, EXIF_IFD_EXIF, offset_tag)) {
    if (auto offset = ParseOffset(Printable(zone->data, zone->size))) return Rfc3339(t, *offset);
  }
  // Without a usable offset the time is taken to be in the server's zone. mktime gets a copy
  // because it may rewrite the fields; the -1 lets it work out whether summer time applied, and it
  // fills in tm_gmtoff.
  std::tm local = t;
  local.tm_isdst = -1;
  if (std::mktime(&local) == -1) return std::nullopt;
  return Rfc3339(t, local.tm_gmtoff);
}

void ReadExif(VipsImage* image, Metadata& meta) {
  const void* blob = nullptr;
  size_t length = 0;
  // Asking for a field that is not there would leave a message in libvips's error buffer, where a
  // later VipsError could pick it up; hence the type check first.
  if (!Lib().vips_image_get_typeof(image, VIPS_META_EXIF_NAME) ||
      Lib().vips_image_get_blob(image, VIPS_META_EXIF_NAME, &blob, &length) != 0) {
    return;
  }
  std::unique_ptr<ExifData, ExifUnref> data(
      Lib().exif_data_new_from_data(static_cast<const unsigned char*>(blob), static_cast<unsigned>(length)));
  if (!data) return;
  const ExifByteOrder order = Lib().exif_data_get_byte_order(data.get());
  // Format and size are checked before two bytes are read. A value outside 1 to 8 is ignored, and
  // meta.orientation keeps what it had.
  if (ExifEntry* e = Find(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION);
      e != nullptr && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2) {
    const int o = Lib().exif_get_short(e->data, order);
    if (o >= 1 && o <= 8) meta.orientation = o;
  }
  meta.tags.clear();
  if (auto taken = TakenAt(data.get())) meta.tags["taken_at"] = *taken;
  constexpr std::array<std::pair<const char*, int>, 7> kTags = {{{"make", EXIF_TAG_MAKE},
                                                                 {"model", EXIF_TAG_MODEL},
                                                                 {"lensmodel", 0xa434},
                                                                 {"fnumber", EXIF_TAG_FNUMBER},
                                                                 {"exposuretime", EXIF_TAG_EXPOSURE_TIME},
                                                                 {"isospeedratings", EXIF_TAG_ISO_SPEED_RATINGS},
                                                                 {"focallength", EXIF_TAG_FOCAL_LENGTH}}};
  for (const auto& [name, tag] : kTags) {
    ExifEntry* e = FindAny(data.get(), tag);
    if (e == nullptr) continue;
    // Quotes are stripped at the ends alone, so those inside a list stay. A tag that is present
    // without readable text is still stored, with an empty value.
    std::string text = EntryText(e, order);
    while (text.starts_with('"')) text.erase(0, 1);
    while (text.ends_with('"')) text.pop_back();
    meta.tags[name] = text;
  }
}

// ---- thumbnails ----

// Runs a libvips operation that makes one image: `op(&out)` gives 0 on success.
template <typename Op>
ImagePtr Make(Op op) {
  VipsImage* out = nullptr;
  // On failure libvips has left the reason in its error buffer, so callers pass the null on and
  // VipsError tells it at the end.
  if (op(&out) != 0) return nullptr;
  return ImagePtr(out);
}

ImagePtr Rotate(VipsImage* in, VipsAngle angle) {
  return Make([&](VipsImage** out) { return Lib().vips_rot(in, out, angle, nullptr); });
}

ImagePtr Flip(VipsImage* in, VipsDirection direction) {
  return Make([&](VipsImage** out) { return Lib().vips_flip(in, out, direction, nullptr); });
}

// sRGB, alpha drawn over black, 8 bits: what the JPEG encoder takes.
ImagePtr Flatten(VipsImage* in) {
  ImagePtr colour = Make([&](VipsImage** out) { return Lib().vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr); });
  if (!colour || !Lib().vips_image_hasalpha(colour.get())) return colour;
  return Make([&](VipsImage** out) { return Lib().vips_flatten(colour.get(), out, nullptr); });
}

Error NoThumbnail(const std::string& detail) { return Error::Wrapped(std::string(ErrNoThumbnail.text) + ": " + detail, Error(ErrNoThumbnail)); }

}  // namespace

void ImageUnref::operator()(VipsImage* image) const { Lib().g_object_unref(image); }

Status InitImages() {
  // The static is set once, while other threads wait for it. A failure is kept as well, so it is
  // not tried again in this process.
  static const Status started = []() -> Status {
    const ImageLibrary& lib = *TRY(OpenImageLibrary());
    // Current minus age names the ABI: 59 with age 17 gives 42, and so does a compatible later
    // library at 60 with age 18. The check comes before vips_init, as little else may be called on
    // a library of another ABI.
    if (lib.vips_version(3) - lib.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
      return Fail(Error::Msg(fmt::format("libvips: ABI {} where {} was built for", lib.vips_version(3) - lib.vips_version(5),
                                         VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE)));
    }
    if (lib.vips_init("tallowmere") != 0) return Fail(Error::Msg("libvips: " + VipsError()));
    // Blocking the base class blocks all loaders below it, and those in the table are let through
    // afterwards; in the other order they would be blocked again.
    lib.vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const auto& [format, class_name] : kLoaders) lib.vips_operation_block_set(class_name, FALSE);
    // Requests already run in parallel; one decode thread each is enough.
    lib.vips_concurrency_set(1);
    lib.vips_cache_set_max(0);
    return {};
  }();
  return started;
}

void ReadImage(blobs::Content& reader, Metadata& meta) {
  if (!InitImages()) return;
  Result<Header> header = OpenHeader(reader);
  if (!header) return;
  // These are the stored sides, before orientation is applied: an upright portrait with
  // orientation 6 may read 4000 x 3000.
  meta.width = Lib().vips_image_get_width(header->image.get());
  meta.height = Lib().vips_image_get_height(header->image.get());
  meta.container = header->format;
  meta.probed_with = "image";
  ReadExif(header->image.get(), meta);
}

std::pair<int64_t, int64_t> FitBox(int64_t w, int64_t h, int64_t s) {
  // An image that already fits keeps its size. Otherwise the longer side becomes s and the other
  // follows, multiplied first and rounded down: 1000 x 333 in a box of 256 gives 256 and 333 * 256
  // / 1000 = 85.
  if (w <= s && h <= s) return {w, h};
  if (w >= h) return {s, h * s / w};
  return {w * s / h, s};
}

ImagePtr Orient(VipsImage* image, int64_t o) {
  switch (o) {
    case 2: return Flip(image, VIPS_DIRECTION_HORIZONTAL);
    case 3: return Rotate(image, VIPS_ANGLE_D180);
    case 4: return Flip(image, VIPS_DIRECTION_VERTICAL);
    case 5: {
      // A quarter turn clockwise and then a left-right mirror swaps rows and columns, so the top
      // left pixel stays in place. In case 7 the up-down mirror sends it to the bottom right
      // instead.
      ImagePtr turned = Rotate(image, VIPS_ANGLE_D90);
      return turned ? Flip(turned.get(), VIPS_DIRECTION_HORIZONTAL) : nullptr;
    }
    case 6: return Rotate(image, VIPS_ANGLE_D90);
    case 7: {
      ImagePtr turned = Rotate(image, VIPS_ANGLE_D90);
      return turned ? Flip(turned.get(), VIPS_DIRECTION_VERTICAL) : nullptr;
    }
    case 8: return Rotate(image, VIPS_ANGLE_D270);
    // The caller keeps its own reference, so the returned pointer needs a second one; otherwise
    // the image would be released twice.
    default: (Lib().g_object_ref)(image); return ImagePtr(image);  // parenthesised past GLib's macro
  }
}

Result<std::string> ImageThumb(blobs::Content& reader, int size, const std::optional<Metadata>& meta) {
  if (Status started = InitImages(); !started) return Fail(NoThumbnail(started.error().Message()));
  Result<Header> header = OpenHeader(reader);
  if (!header) return Fail(NoThumbnail(header.error().Message()));
  const int64_t w = Lib().vips_image_get_width(header->image.get());
  const int64_t h = Lib().vips_image_get_height(header->image.get());
  // The product is taken in 64 bits and checked on the header's numbers, before the pixels are
  // decoded.
  if (w * h > kMaxThumbnailPixels) return Fail(NoThumbnail(fmt::format("image of {}x{} is too large", w, h)));
  const int64_t o = meta && meta->orientation > 1 ? meta->orientation : 1;
  // Orientations 5 to 8 swap the sides, so the box is fitted to the upright picture: 4000 x 3000
  // with orientation 6 in a box of 256 gives 192 x 256.
  const bool turned = o >= 5 && o <= 8;
  const auto [tw, th] = turned ? FitBox(h, w, size) : FitBox(w, h, size);
  ImagePtr image = std::move(header->image);
  if (header->format == "jpeg") {
    // Shrink-on-load by the largest factor that still leaves enough pixels.
    const int64_t need_w = turned ? th : tw, need_h = turned ? tw : th;
    // For 1000 x 750 and a target of 256 x 192, 8 gives a width of 125 and 4 gives 250, both too
    // narrow, so 2 is used with 500 x 375. The needed sides are in stored axes because the image
    // is not yet turned.
    int shrink = 8;
    while (shrink > 1 && ((w + shrink - 1) / shrink < need_w || (h + shrink - 1) / shrink < need_h)) shrink /= 2;
    if (shrink > 1) {
      Result<Header> shrunk = OpenHeader(reader, fmt::format("[shrink={}]", shrink).c_str());
      if (!shrunk) return Fail(NoThumbnail(shrunk.error().Message()));
      image = std::move(shrunk->image);
    }
  }
  ImagePtr upright = Orient(image.get(), o);
  ImagePtr flat = upright ? Flatten(upright.get()) : nullptr;
  if (!flat) return Fail(NoThumbnail(VipsError()));
  // Uses the size the image has now, not w and h, since it may have been shrunk on load: 256 / 500
  // = 0.512 in the example above. A factor per axis lets both sides meet the target despite
  // rounding.
  const double hscale = static_cast<double>(tw) / Lib().vips_image_get_width(flat.get());
  const double vscale = static_cast<double>(th) / Lib().vips_image_get_height(flat.get());
  ImagePtr scaled = Make([&](VipsImage** out) {
    return Lib().vips_resize(flat.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_CUBIC, nullptr);
  });
  if (!scaled) return Fail(NoThumbnail(VipsError()));
  void* buffer = nullptr;
  size_t length = 0;
  // strip leaves the metadata out. The pixels have been turned by now, so an orientation tag
  // carried along would make viewers turn them again.
  if (Lib().vips_jpegsave_buffer(scaled.get(), &buffer, &length, "Q", 82, "strip", TRUE, nullptr) != 0) {
    return Fail(NoThumbnail(VipsError()));
  }
  // The buffer comes from GLib's allocator, so it is copied into the string and then released with
  // g_free.
  std::string jpeg(static_cast<const char*>(buffer), length);
  Lib().g_free(buffer);
  return jpeg;
}

}  // namespace tallowmere::media
