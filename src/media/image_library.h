// libvips (with the GLib calls it needs) and libexif, opened on the first
// picture rather than linked: linked, they add some seventy libraries to
// every start of the executable, commands that never see an image included.
#pragma once

#include <libexif/exif-data.h>
#include <vips/vips.h>

#include "kernel/error.h"

namespace tallowmere::media {

// Every entry point image.cpp calls, by its C name.
#define TALLOWMERE_VIPS_CALLS(X)                                                                                      \
  X(vips_version) X(vips_init) X(vips_error_buffer) X(vips_error_clear) X(vips_operation_block_set)     \
  X(vips_concurrency_set) X(vips_cache_set_max) X(vips_source_custom_new) X(vips_foreign_find_load_source)            \
  X(vips_image_new_from_source) X(vips_image_get_width) X(vips_image_get_height) X(vips_image_get_typeof)             \
  X(vips_image_get_blob) X(vips_image_hasalpha) X(vips_rot) X(vips_flip) X(vips_colourspace) X(vips_flatten)          \
  X(vips_resize) X(vips_jpegsave_buffer) X(g_object_ref) X(g_object_unref) X(g_signal_connect_data) X(g_free)
#define TALLOWMERE_EXIF_CALLS(X)                                                                                      \
  X(exif_data_new_from_data) X(exif_data_unref) X(exif_data_get_byte_order) X(exif_content_get_entry)                 \
  X(exif_format_get_size) X(exif_get_short) X(exif_get_sshort) X(exif_get_long) X(exif_get_slong)                     \
  X(exif_get_rational) X(exif_get_srational)

struct ImageLibrary {
#define TALLOWMERE_FIELD(name) decltype(&::name) name = nullptr;
  TALLOWMERE_VIPS_CALLS(TALLOWMERE_FIELD)
  TALLOWMERE_EXIF_CALLS(TALLOWMERE_FIELD)
#undef TALLOWMERE_FIELD
};

// The libraries, opened once for the process; the loader's error when one
// is missing or lacks a call.
Result<const ImageLibrary*> OpenImageLibrary();

}  // namespace tallowmere::media
