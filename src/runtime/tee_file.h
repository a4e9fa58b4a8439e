#pragma once
// File helpers of the runtime: files by name and by handle with 64-bit sizes and offsets,
// file times, attributes and free space. Thin wrappers over POSIX calls, safe from any
// thread. Paths are disk paths ('/' separated); seed names with '\' are converted by
// runtime/tee_path.h before they reach these functions.
//
// Conventions: 0 (or a count, handle or value) on success, -1 on failure unless stated.
// A handle is a POSIX file descriptor; TEE_INVALID_FILE (-1) is the invalid handle. A
// null path or the invalid handle fails at once without touching the system.
//
// Times are file times: 100-nanosecond units since 1601-01-01 UTC (runtime/tee_time.h
// converts them exactly to and from struct timespec).

#include <cstddef>
#include <cstdint>

using TeeFile = int;
constexpr TeeFile TEE_INVALID_FILE = -1;

// tee_file_open_ex flags. Bit 0 or 1: read and write (else read only). TEE_FILE_CREATE
// creates a missing file (else a missing file fails), TEE_FILE_TRUNCATE empties an
// existing one (else it opens as it is). TEE_FILE_EXISTING is what tee_file_open passes.
constexpr uint32_t TEE_FILE_READ_WRITE = 0x002;
constexpr uint32_t TEE_FILE_CREATE = 0x100;
constexpr uint32_t TEE_FILE_TRUNCATE = 0x200;
constexpr uint32_t TEE_FILE_EXISTING = 0x400;

// Extra attributes of tee_file_open_ex. Write-through makes each write reach the device
// before it returns (O_DSYNC). "No buffering" is accepted and ignored: O_DIRECT would
// demand sector-aligned buffers that callers do not promise.
constexpr uint32_t TEE_FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr uint32_t TEE_FILE_FLAG_NO_BUFFERING = 0x20000000u;

// Attribute word in the Windows bit layout, as Windows peers carry it in directory lists.
// Read-only means "no write permission bit"; the other bits are informational.
constexpr uint32_t TEE_FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t TEE_FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t TEE_FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t TEE_FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t TEE_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Seek origins.
constexpr int TEE_SEEK_SET = 0;
constexpr int TEE_SEEK_CUR = 1;
constexpr int TEE_SEEK_END = 2;

constexpr uint64_t TEE_INVALID_SIZE = ~uint64_t{0};

// ---- files by name ----

// 1 when the path exists, 0 when not, -1 for no path.
int tee_file_exists(const char* path);
// 1 for an existing non-directory, 0 for a directory, -1 when missing.
int tee_is_file(const char* path);
// 1 for a directory, 0 for anything else, -1 when missing.
int tee_is_dir(const char* path);

int tee_get_file_len(const char* path, uint64_t* size);
int tee_get_file_size_time(const char* path, uint64_t* size, uint64_t* last_write);
int tee_get_file_mtime(const char* path, uint64_t* last_write);

// Opens with the flags above. Nothing is locked: POSIX has no mandatory sharing modes, so
// "others may read but not write or delete" (the share mode Windows peers open with) is a
// convention of the callers here, not enforced. The descriptor is close-on-exec.
TeeFile tee_file_open_ex(const char* path, uint32_t flags, uint32_t attributes);
// Opens an existing file for reading.
TeeFile tee_file_open(const char* path);
// Creates the missing parent folders, then opens the file for reading and writing,
// creating it when missing (never truncating).
TeeFile tee_file_create_with_path(const char* path);

// Deletes a file; when refused because its folder is read-only, makes the folder writable,
// tries once more and puts the folder's mode back (runtime/tee_writable_parent.h).
int tee_file_delete(const char* path);
// Renames a file (an existing target is replaced, as rename(2) does).
int tee_file_move(const char* old_path, const char* new_path);

// Attribute word of a path, TEE_INVALID_FILE_ATTRIBUTES when missing.
uint32_t tee_get_file_attributes(const char* path);
// Applies the read-only bit of an attribute word (clears or restores the write bits);
// the other bits have no POSIX counterpart and are ignored.
int tee_set_file_attributes(const char* path, uint32_t attributes);
// Sets last-access and/or last-write time of a path (a null pointer leaves that time).
// There is no creation time to set on Linux.
int tee_set_file_times(const char* path, const uint64_t* last_access, const uint64_t* last_write);
// Free and total bytes of the volume holding path (either out pointer may be null).
int tee_get_disk_free_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes);

// ---- files by handle ----

// Size of an open file; TEE_INVALID_SIZE for the invalid handle or on failure.
uint64_t tee_file_get_fd_size(TeeFile fd);
// Positioned read (the shared file position does not move): count on success, -1 when
// offset + count lies beyond the end of the file or the size cannot be read, 0 when the
// read fails.
int64_t tee_read_file_offset(TeeFile fd, uint64_t offset, void* buf, size_t count);
// Positioned write: count on success, 0 when the write fails.
int64_t tee_write_file_offset(TeeFile fd, uint64_t offset, const void* buf, size_t count);
// Read from the current position: bytes read, 0 at end of file or on failure.
int64_t tee_file_read(TeeFile fd, void* buf, size_t count);
// Write at the current position: bytes written, -1 on failure.
int64_t tee_file_write(TeeFile fd, const void* buf, size_t count);
// New position, TEE_INVALID_SIZE on failure.
uint64_t tee_file_seek(TeeFile fd, int64_t offset, int origin);
uint64_t tee_file_tell(TeeFile fd);
// Cuts or extends the file to size and moves the position there.
int tee_file_set_size(TeeFile fd, uint64_t size);
int set_file_lastwrite_time_fd(TeeFile fd, uint64_t last_write);
// Flushes file data to the device.
int tee_file_sync(TeeFile fd);
// Writes a whole file crash-safely: into a new temporary "<path>.tmp.XXXXXX" beside it
// (created exclusively, so nothing planted under such a name is written through), flushed,
// then renamed over `path` (and the folder flushed), so the name only ever holds a complete
// file; a link at `path` is replaced, never followed. 0, or -1 with the temporary removed
// and `path` as it was.
int tee_file_write_whole(const char* path, const void* data, size_t len);
// 0; the invalid handle is ignored.
int tee_file_close(TeeFile fd);
