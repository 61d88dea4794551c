#include "install/helper_tool/authorization.h"

#include "compat/platform/paths.h"

namespace install {

int32_t authorizationStatusForExit(int exitStatus) {
  if (exitStatus == 0) return kAuthorizationSuccess;
  return exitStatus == kPkexecDismissed ? kAuthorizationCanceled : kAuthorizationDenied;
}

std::vector<std::string> elevatedArgv(const AuthorizationRef& ref, const std::vector<std::string>& argv) {
  if (ref.asRoot) return argv;
  std::vector<std::string> out{compat::paths::tool("pkexec")};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace install
