// The tar reader: plain or gzip-compressed, read from the start each walk.
#pragma once

#include <memory>

#include "importer/archive.h"

namespace tallowmere::importer {

std::unique_ptr<archive> openTar(blobs::Content& content, bool gz);

}  // namespace tallowmere::importer
