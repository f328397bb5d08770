// Stands in for /bin/true, in a mount namespace of a test's own, as the
// child that the probe traces: exits 0 when it holds no descriptor beyond
// 0, 1 and 2, and otherwise names each one on standard error and exits 3.

#include <cstdio>
#include <cstdlib>

#include <dirent.h>

int main() {
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    perror("fd checker: /proc/self/fd");
    return 2;
  }
  int leaked = 0;
  while (const dirent *entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(fds)) {
      fprintf(stderr, "fd checker: descriptor %d was inherited\n", fd);
      ++leaked;
    }
  }
  closedir(fds);
  return leaked == 0 ? 0 : 3;
}
