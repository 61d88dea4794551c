// Stand-in for a module someone put where the views' web processes take theirs: each load of it
// appends a line to the file the test names in UI_TEST_EXTENSION_MARK.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void recordLoad() {
  const char* mark = std::getenv("UI_TEST_EXTENSION_MARK");
  if (!mark) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char line[] = "loaded\n";
  (void)!::write(fd, line, std::strlen(line));
  ::close(fd);
}

}  // namespace

// The engine looks for this entry point in every module of the folder.
extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(void*) {}
