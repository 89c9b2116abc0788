#pragma once
// Ownership of a libarchive reader: archive_read_free when it goes.
#include <archive.h>

#include <memory>

namespace orvia::updater {

struct ArchiveReadFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveReadFree>;

}  // namespace orvia::updater
