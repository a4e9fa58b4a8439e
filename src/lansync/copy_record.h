#pragma once
// TCopyRecord: what the last successful network copy into a game folder left on disk, so
// the next copy can tell which files nobody has changed since without reading them. It is
// kept beside the seed as ".tovrek_seed_info.files" (a name every walker of a game folder
// already takes for a state file) and names the seed it belongs to by its hash; for each
// non-empty file of that seed, in block order, it holds the file's stamp as the copy left
// it: size, last-write time, status-change time, inode and device.
//
// Why the stamp proves the content: the status-change time is set by the kernel on every
// write, truncation, time change or rename, and no user can set it back; with the inode
// and device it pins the very file the copy wrote and flushed. A file whose stamp is
// unchanged still holds the blocks of the recorded seed, so their hashes come from that
// seed. A `touch`, an edit whose time was put back, or a replaced file all change the
// status-change time, and such a file is read again.
//
// A plain value; Encode and Decode do no I/O (the file is read and written by the copy).

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "content/seed_format.h"

constexpr char kCopyRecordFile[] = ".tovrek_seed_info.files";

struct FileStamp {
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
  uint64_t ctime_ns = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st);

struct TCopyRecord {
  Sha1Digest seedHash{};
  std::vector<FileStamp> files;  // one per non-empty file of the seed, in block order

  std::string Encode() const;
  // false when the bytes are not a whole record (torn, another format, lengths that do
  // not add up); *out is then unchanged.
  static bool Decode(const uint8_t* data, size_t len, TCopyRecord* out);
};
