#pragma once
// "Retry after making the parent writable": deleting, renaming or creating an entry is
// refused (EACCES/EPERM) when its folder has no write permission, which game folders
// copied from read-only media often have. Every place that needs the retry uses this one
// helper so that the link check and the restore of the folder's mode are done once, right.

#include <functional>

// Runs op, which returns a negative value with errno set on failure (POSIX style). When it
// fails with EACCES or EPERM, and the parent folder of path is a real folder (a symbolic
// link in the last step is never followed) that lacks owner write or search permission,
// gives the owner those, runs op once more and puts the folder's mode back as it was.
// Returns op's last result with the errno op left (the mode restore never disturbs it).
int tee_with_writable_parent(const char* path, const std::function<int()>& op);
