# Writes OUTPUT, a C++ file holding every file of INPUT_DIR as a name and its
# bytes, for EmbeddedMigrations() in db/migrations.h.
file(GLOB files RELATIVE ${INPUT_DIR} ${INPUT_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${files})
  file(READ ${INPUT_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Generated from src/db/migrations by embed_migrations.cmake.
#include \"db/migrations.h\"

namespace tallowmere::db {
namespace {
${arrays}
const MigrationFile kFiles[] = {
${entries}};
}  // namespace

std::span<const MigrationFile> EmbeddedMigrations() { return kFiles; }

}  // namespace tallowmere::db
")
