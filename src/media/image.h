// libvips and libexif (opened on first use) behind three calls: the header and EXIF data of an
// image, a JPEG thumbnail in memory, and turning a picture upright.
#pragma once

#include <vips/vips.h>

#include <memory>
#include <optional>
#include <string>

#include "blobs/blobs.h"
#include "kernel/error.h"
#include "media/media.h"

namespace tallowmere::media {

// Larger pictures are refused before decoding: a 60,000 x 60,000 header
// would otherwise ask for gigabytes.
inline constexpr int64_t kMaxThumbnailPixels = 120'000'000;

struct ImageUnref {
  void operator()(VipsImage* image) const;
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// Opens and starts libvips once, with only the JPEG, PNG, GIF and WebP
// loaders; the error when the libraries cannot be opened.
Status InitImages();

// Header fields and EXIF tags, as the probe records them.
void ReadImage(blobs::Content& reader, Metadata& meta);
// The JPEG bytes, quality 82, fitting the box of `size`; ErrNoThumbnail.
Result<std::string> ImageThumb(blobs::Content& reader, int size, const std::optional<Metadata>& meta);
// The picture turned by EXIF orientation `o`; null on a libvips failure.
ImagePtr Orient(VipsImage* image, int64_t o);
// Width and height that fit the box without enlarging.
std::pair<int64_t, int64_t> FitBox(int64_t w, int64_t h, int64_t size);

}  // namespace tallowmere::media
