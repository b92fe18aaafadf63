// Preloaded into the executable that a real-server test starts: statvfs of
// a path under TALLOWMERE_TEST_DRIVE_ROOT reports the drive figures in
// TALLOWMERE_TEST_DRIVE ("<total bytes> <free bytes>"), so that volumes
// there never follow the free space of the machine's disk. Other paths, and
// a process without both settings, and a drive mounted below the folder see
// the real figures.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

typedef int (*statvfs_fn)(const char*, struct statvfs*);

static int under(const char* path, const char* root) {
  size_t n = strlen(root);
  return n > 0 && strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/' || root[n - 1] == '/');
}

int statvfs(const char* path, struct statvfs* out) {
  static statvfs_fn real;
  if (!real) real = (statvfs_fn)dlsym(RTLD_NEXT, "statvfs");
  int rc = real(path, out);
  if (rc != 0) return rc;
  const char* root = getenv("TALLOWMERE_TEST_DRIVE_ROOT");
  const char* figures = getenv("TALLOWMERE_TEST_DRIVE");
  unsigned long long total = 0, free_bytes = 0;
  if (!root || !figures || !under(path, root) || sscanf(figures, "%llu %llu", &total, &free_bytes) != 2) return 0;
  // A drive of its own that a test mounts in its folder keeps its figures.
  struct stat folder, asked;
  if (stat(root, &folder) != 0 || stat(path, &asked) != 0 || folder.st_dev != asked.st_dev) return 0;
  out->f_bsize = out->f_frsize = 4096;
  out->f_blocks = total / 4096;
  out->f_bfree = out->f_bavail = free_bytes / 4096;
  return 0;
}
