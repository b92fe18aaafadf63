// The zip reader: entries in the order of their local headers, read by
// random access to the blob.
#pragma once

#include <memory>

#include "importer/archive.h"

namespace tallowmere::importer {

// Fails with "importer: zip: " and the cause when the central directory
// cannot be read.
Result<std::unique_ptr<archive>> openZip(blobs::Content& content, int64_t size);

}  // namespace tallowmere::importer
