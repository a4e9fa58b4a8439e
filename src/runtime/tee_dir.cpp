#include "runtime/tee_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/console_sink.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "runtime/tee_time.h"
#include "runtime/tee_writable_parent.h"

namespace {

bool MakeOne(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const char* folder, const char* name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

uint64_t FileTime(const timespec& ts) {
  uint64_t ft = 0;
  return tee_timespec_to_filetime(ts, &ft) ? ft : 0;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

int Walk(const char* folder, TeeDirCallback callback, void* user, bool want_dirs) {
  if (!folder || !callback || strlen(folder) >= PATH_MAX) return -1;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder));
  if (!dir) return -1;
  int dfd = dirfd(dir.get());
  for (;;) {
    errno = 0;
    dirent* ent = readdir(dir.get());
    // The end of the listing, or a failed read (a failing disk or share): callers take 0 as
    // the whole folder, so a listing cut short is an error.
    if (!ent) return errno == 0 ? 0 : -1;
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    // A link to a folder is listed as a file: walks never follow links out of a tree.
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir != want_dirs) continue;
    TeeFindData data{};
    data.name = ent->d_name;
    data.attributes = is_dir ? TEE_FILE_ATTRIBUTE_DIRECTORY : 0;
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) data.attributes |= TEE_FILE_ATTRIBUTE_READONLY;
    if (data.attributes == 0) data.attributes = TEE_FILE_ATTRIBUTE_NORMAL;
    data.size = is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    data.last_access_time = FileTime(st.st_atim);
    data.last_write_time = FileTime(st.st_mtim);
    data.change_time = FileTime(st.st_ctim);
    if (callback(&data, ent->d_name, folder, user) == -1) return -1;
  }
  return 0;
}

int DeleteFileCb(const TeeFindData*, const char* name, const char* folder, void*) {
  std::string p = JoinPath(folder, name);
  return tee_file_delete(p.c_str()) == 0 ? 0 : -1;
}

int DeleteSubTree(const char* folder);

int DeleteDirCb(const TeeFindData*, const char* name, const char* folder, void*) {
  std::string p = JoinPath(folder, name);
  return DeleteSubTree(p.c_str()) < 0 ? -1 : 0;
}

// Empties folder (files first, then sub-folders depth first) and removes it.
int DeleteSubTree(const char* folder) {
  tee_make_dir_writable(folder);
  if (tee_each_file_in_dir(folder, DeleteFileCb, nullptr) != 0) {
    TEE_CONSOLE("tee_each_file_in_dir :%s return error\n", folder);
    return -1;
  }
  if (tee_each_dir_in_dir(folder, DeleteDirCb, nullptr) != 0) {
    TEE_CONSOLE("tee_each_dir_in_dir :%s return error\n", folder);
    return -1;
  }
  return tee_remove_dir(folder);
}

}  // namespace

int tee_create_dir_path(const char* path) {
  if (!path || !*path) return -1;
  std::string whole(path);
  if (MakeOne(whole)) return 0;
  // Create each prefix ending before a separator; the root and repeated separators have
  // nothing to create.
  for (size_t i = 1; i < whole.size(); ++i) {
    if (whole[i] != '/' || whole[i - 1] == '/') continue;
    if (!MakeOne(whole.substr(0, i))) return -1;
  }
  if (whole.back() == '/') return 0;
  return MakeOne(whole) ? 0 : -1;
}

bool tee_make_dir_writable(const char* folder) {
  struct stat st {};
  if (!folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR)) return false;
  return chmod(folder, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0;
}

int tee_remove_dir(const char* path) {
  if (!path) return -1;
  return tee_with_writable_parent(path, [path] { return rmdir(path); }) == 0 ? 0 : -1;
}

int tee_delete_dir_tree(const char* path) {
  // lstat: a link to a folder is not a tree of ours, and must not lead the delete outside.
  struct stat st {};
  if (!path || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    TEE_CONSOLE(" %s not dir or not exist!\n", path ? path : "(null)");
    return -1;
  }
  return DeleteSubTree(path);
}

int tee_each_file_in_dir(const char* folder, TeeDirCallback callback, void* user) {
  return Walk(folder, callback, user, false);
}

int tee_each_dir_in_dir(const char* folder, TeeDirCallback callback, void* user) {
  return Walk(folder, callback, user, true);
}
