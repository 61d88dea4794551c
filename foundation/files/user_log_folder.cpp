#include "foundation/files/user_log_folder.h"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace zuvu::files
