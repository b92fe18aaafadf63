#include "media/image_library.h"

#include "kernel/shared_library.h"

namespace tallowmere::media {
namespace {

Result<ImageLibrary> Load() {
  ImageLibrary lib;
  // The sonames of the versions the headers come from; GLib's calls are
  // found through libvips.
  void* vips = TRY(OpenSharedLibrary("libvips.so.42"));
  void* exif = TRY(OpenSharedLibrary("libexif.so.12"));
#define TALLOWMERE_BIND_VIPS(name) TRY(BindSymbol(vips, #name, lib.name));
#define TALLOWMERE_BIND_EXIF(name) TRY(BindSymbol(exif, #name, lib.name));
  TALLOWMERE_VIPS_CALLS(TALLOWMERE_BIND_VIPS)
  TALLOWMERE_EXIF_CALLS(TALLOWMERE_BIND_EXIF)
#undef TALLOWMERE_BIND_VIPS
#undef TALLOWMERE_BIND_EXIF
  return lib;
}

}  // namespace

Result<const ImageLibrary*> OpenImageLibrary() {
  static const Result<ImageLibrary> loaded = Load();
  if (!loaded) return Fail(loaded.error().Wrap("image libraries"));
  return &*loaded;
}

}  // namespace tallowmere::media
