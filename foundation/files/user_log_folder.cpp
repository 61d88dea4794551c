#include "foundation/files/user_log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/system/unique_fd.h"

namespace zuvu::files {

bool makeUserLogFolder(const std::string& home, std::string& logs) {
  // The system composes the path in a 512-byte buffer; a longer one fails instead of overflowing.
  constexpr size_t kBufferSize = 512;
  const std::string library = home + "/Library";
  const std::string logsPath = library + "/Logs";
  if (logsPath.size() >= kBufferSize) return false;
  for (const std::string* p : {&library, &logsPath}) {
    if (::mkdir(p->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  logs = logsPath;
  return true;
}

bool makeFoldersBelow(const std::string& base, const std::string& relative) {
  UniqueFd folder(::open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!folder.valid()) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EINVAL;
      return false;
    }
    if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return false;
    UniqueFd next(::openat(folder.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return false;
    folder = std::move(next);
  }
  return true;
}

}  // namespace zuvu::files
