# External libraries, each found once and named by an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(ZLIB REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(CBOR REQUIRED IMPORTED_TARGET libcbor)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(LibArchive REQUIRED)  # the importer's zip and tar readers; the tests' zip reader
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)
# The server's allocator. A request makes some ninety small allocations;
# mimalloc serves them faster than glibc's malloc and gives memory back after
# a burst. Sanitized builds keep the sanitizers' own allocator.
if(NOT TALLOWMERE_SANITIZE)
  find_package(mimalloc 2 REQUIRED)
endif()
