#pragma once
// Opening entries of a destination tree without following symbolic links in any step.
//
// A mirror often runs with more rights than the users of the machine it serves, and those
// users can write into the game folders it keeps. Between the listing and the copy, a
// folder of the destination can be swapped for a link to anywhere; a plain path would then
// carry the copy, or a change of permission bits, outside the tree. Every step below the
// destination root is therefore opened with O_NOFOLLOW from the descriptor of the step
// above it, and the work is done relative to (or on) the descriptor that comes out.
// The root itself is the caller's choice and is followed like any path a user types.
//
// Plain functions on descriptors; any thread.

#include <string>

// Opens `rel` ('/' between levels, no leading '/') below the folder `root` (a path) as an
// O_PATH descriptor. Every step must be a real folder, and the last one must be a folder
// too when `want_dir` is set; a link or a file in the way gives -1 with errno ELOOP or
// ENOTDIR. With `create_missing`, missing folders on the way are made (mode 0777 less the
// umask). An empty `rel` opens the root. Returns the descriptor, or -1 with errno.
int OpenBelowRoot(const std::string& root, const std::string& rel, bool want_dir, bool create_missing);

// The "/proc/self/fd/N" name of a descriptor, through which calls that take only a path
// (chmod, utimensat on an O_PATH descriptor) reach exactly the entry that was opened.
std::string DescriptorPath(int fd);
