// Environment access, file-name time stamps and the platform error table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/settings.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/files/UniqueFd.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::OSUtils {
namespace {

// Platform error number to the SDK's error-detail code.
const std::unordered_map<int64_t, int32_t>& PlatformErrorTable() {
  // Built on first call and never freed, so the returned reference stays valid for the rest of the
  // process, even during static destruction; being a function-local static, its first construction
  // is also thread-safe.
  static const auto* table = new std::unordered_map<int64_t, int32_t>{
      {300, 5013},     {301, 5016},     {302, 5002},     {305, 2007},     {307, 5015},     {310, 5014},
      {311, 2017},     {-1001, 2011},   {-1002, 5001},   {-1003, 5000},   {-1004, 2001},   {-1005, 5002},
      {-1006, 2002},   {-1007, 5004},   {-1008, 5003},   {-1009, 2000},   {-1017, 2014},   {-1200, 5005},
      {-1201, 5006},   {-1202, 5007},   {-1203, 5008},   {-1204, 5009},   {-1205, 5010},   {-1206, 5011},
      {-2000, 5012},   {-34, 7001},     {-61, 7000},     {-108, 7002},    {-128, 7003},    {-25291, 7004},
      {-25292, 7005},  {-25294, 7006},  {-25295, 7007},  {-25299, 7014},  {-25300, 7013},  {-25301, 7008},
      {-25302, 7009},  {-25304, 7015},  {-25305, 7016},  {-25306, 7017},  {-25307, 7010},  {-25319, 7012},
      {-25320, 7011}};
  return *table;
}

// The machine's temporary folder; below the system root like every machine path.
std::string MachineTmpFolder() {
  const std::string& root = compat::Settings::instance().systemRoot();
  // A root of "/" gives "/tmp/"; any other root, say "/sandbox", gives "/sandbox/tmp/".
  return root == "/" ? "/tmp/" : root + "/tmp/";
}

}  // namespace

// Leaves value untouched when the variable is unset.
bool GetEnv(const std::string& name, std::string& value) {
  const char* found = std::getenv(name.c_str());
  if (found == nullptr) return false;
  value = found;
  return true;
}

bool ReadTmpFileValue(const std::string& name, std::string& value) {
  // Anyone may create files in the temporary folder: only a regular file of root or of the running
  // user that others cannot write counts, or any local user could pick the SDK's services.
  UniqueFd fd(compat::nolinks::openFile(MachineTmpFolder() + name, O_RDONLY, 0));
  struct stat info {};
  if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || !OwnedByRootOrSelf(info.st_uid) ||
      (info.st_mode & S_IWOTH) != 0) {
    return false;
  }
  // Only the first line is kept: chunks are appended until one holds a newline, and the text after
  // it is dropped. A file with no newline is read whole, and an empty file gives an empty value
  // with true.
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof(buffer));
    // A read interrupted by a signal is retried; an error or end of file ends the loop with
    // whatever was gathered.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(got)));
    line.append(buffer, end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(got));
    if (end != nullptr) break;
  }
  value = std::move(line);
  return true;
}

bool OwnedByRootOrSelf(uid_t owner) {
  // When the settings say the process is root, only root-owned files count; otherwise files of the
  // effective user also count.
  return owner == 0 || (!compat::Settings::instance().isRoot() && owner == ::geteuid());
}

int GetTimeOfDay(timeval& time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(compat::clock().wallNow().time_since_epoch()).count();
  // Splits the clock's microseconds: 1234567 gives 1 second and 234567 microseconds. Always
  // returns 0.
  time.tv_sec = static_cast<time_t>(micros / 1000000);
  time.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return 0;
}

bool GetTimestampForFileName(std::string& out) {
  timeval now{};
  GetTimeOfDay(now);
  std::tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char date[256];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H-%M-%S", &local);
  char text[300];
  // Milliseconds are padded to three digits, so 45678 microseconds append -045 to the date and
  // time.
  std::snprintf(text, sizeof(text), "%s-%.3d", date, static_cast<int>(now.tv_usec / 1000));
  out = text;
  return true;
}

int32_t MapPlatformErrorToStatusCode(int64_t platformError) {
  const auto& table = PlatformErrorTable();
  auto found = table.find(platformError);
  // Unknown platform errors map to -1.
  return found == table.end() ? -1 : found->second;
}

bool IsNonErrorKeychainStatus(int64_t status) { return status == 0 || status == -25300 || status == -25299; }

}  // namespace orvix::zyn::OSUtils

namespace orvix::zyn {

// The stamp goes before the extension: a name with extension txt becomes its stem, a space, the
// stamp, then txt appended back. A name without an extension just gains the space and the stamp.
// Always returns true.
bool MakeTimestampedFileName(std::string& path) {
  std::string result = path;
  FileHandlingUtilsWithLocking::RemoveExtension(result);
  std::string stamp;
  OSUtils::GetTimestampForFileName(stamp);
  result += " " + stamp;
  std::string extension;
  if (FileHandlingUtilsWithLocking::GetExtension(path, extension)) {
    FileHandlingUtilsWithLocking::AppendExtension(result, extension);
  }
  path = std::move(result);
  return true;
}

}  // namespace orvix::zyn
