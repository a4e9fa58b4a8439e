#pragma once
// Folder helpers: recursive creation and deletion and one-level walks. Safe from any
// thread; they take disk paths ('/' separated). Results: 0 on success, -1 (or another
// negative value passed on from a step) on failure.

#include <cstdint>

// What a walk tells its callback about one entry, in the shape of Windows find data (what
// directory lists carry between peers): name, attribute word (runtime/tee_file.h), size and
// file times.
struct TeeFindData {
  const char* name;
  uint32_t attributes;
  uint64_t size;
  uint64_t last_access_time;
  uint64_t last_write_time;
  uint64_t change_time;  // status change; Linux keeps no creation time
};

// callback(entry data, entry name, folder walked, user value); returning -1 stops the walk
// with -1, any other value continues it.
using TeeDirCallback = int (*)(const TeeFindData* data, const char* name, const char* folder, void* user);

// Creates a folder and every missing parent. 0 when it exists afterwards (also when it
// existed before), -1 when a part cannot be made or names a file. A trailing '/' is fine.
int tee_create_dir_path(const char* path);
// Gives the owner write (and search) permission on a folder that lacks it, so entries in
// it can be deleted. True when the permission was changed.
bool tee_make_dir_writable(const char* folder);
// Removes an empty folder; when refused because the parent is read-only, makes the parent
// writable, tries once more and puts the parent's mode back.
int tee_remove_dir(const char* path);
// Deletes a folder with everything in it. Read-only folders inside are made writable first
// so their entries can go. -1 (printing " %s not dir or not exist!") when path is no folder.
int tee_delete_dir_tree(const char* path);

// Calls back for every non-folder entry of folder, in the system's listing order.
// -1 when folder is missing, too long or not a folder, or when the callback stopped it.
int tee_each_file_in_dir(const char* folder, TeeDirCallback callback, void* user);
// The same for the sub-folders ("." and ".." excluded).
int tee_each_dir_in_dir(const char* folder, TeeDirCallback callback, void* user);
