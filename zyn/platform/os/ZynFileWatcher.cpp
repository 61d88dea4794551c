// The watch loop on inotify: one watch on the file's folder, woken either by file events or by the
// event descriptor that StopWatchLoop signals.
#include "zyn/platform/os/ZynFileWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "compat/platform/no_links.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"

namespace orvix::zyn::internal {
namespace {

// Every kind of change of a file (written and closed, created by a rename, renamed away,
// removed) counts; a writer's intermediate writes are seen once, when it closes the file.
constexpr uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

bool IsSiblingNotificationFile(const std::string& path) {
  std::string name;
  FileHandlingUtilsWithLocking::GetBaseName(path, name);
  return name == kStatusNotificationFile || name == kFeatureFlagNotificationFile;
}

}  // namespace

ZynFileWatcher::ZynFileWatcher(const std::string& filePath, Callback contentCallback)
    : filePath_(filePath), contentCallback_(std::move(contentCallback)) {}

ZynFileWatcher::~ZynFileWatcher() { StopWatchLoop(); }

void ZynFileWatcher::ReportChange(int status, const std::string& path) {
  if (deliverContent_ && contentCallback_) {
    std::string content;
    auto reported = static_cast<ZynFileWatcher_Status>(status);
    if (status == FILE_CHANGED &&
        !FileHandlingUtilsWithLocking::ReadFileContents(path.empty() ? filePath_ : path, content, kSmallFileLimit)) {
      content.clear();
      reported = READ_FAILED;
    }
    contentCallback_(reported, content);
  } else if (statusCallback_) {
    std::string changed = path;
    statusCallback_(static_cast<ZynFileWatcher_Status>(status), changed);
  }
}

void ZynFileWatcher::RunWatchLoop() {
  std::string folder = filePath_;
  FileHandlingUtilsWithLocking::RemoveLastPathComponent(folder);
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  auto data = std::make_shared<ZynPlatformData>();
  data->wakeFd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // A watch below a user's home is set as that user, so root watches nothing the user could not.
  const auto watch = [&] {
    const compat::nolinks::ActAs as(folder.empty() ? std::nullopt : compat::nolinks::identityAt(folder));
    return as.ok() && ::inotify_add_watch(events.Get(), folder.c_str(), kWatchedEvents) >= 0;
  };
  if (!events.IsValid() || !data->wakeFd.IsValid() || folder.empty() || !watch()) {
    ReportChange(WATCH_FAILED, "");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    platformData_ = data;
    watchLoopRunning_ = true;
  }
  std::vector<char> buffer(64 * (sizeof(inotify_event) + 256));
  bool stopped = false;
  while (!stopped) {
    pollfd fds[2] = {{events.Get(), POLLIN, 0}, {data->wakeFd.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) stopped = true;
    if (stopped || fds[0].revents == 0) continue;
    const ssize_t length = ::read(events.Get(), buffer.data(), buffer.size());
    for (ssize_t at = 0; length > 0 && at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::string path = (folder == "/" ? folder : folder + "/") + event->name;
      if (path == filePath_) {
        ReportChange(FILE_CHANGED, "");
      } else if (IsSiblingNotificationFile(path)) {
        ReportChange(FILE_CHANGED, path);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  watchLoopRunning_ = false;
}

void ZynFileWatcher::CancelWatchLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  StopWatchLoop();
}

void ZynFileWatcher::StopWatchLoop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!watchLoopRunning_ || !platformData_) return;
  const uint64_t one = 1;
  // The descriptor stays readable until the loop goes, so one signal is enough.
  [[maybe_unused]] const ssize_t written = ::write(platformData_->wakeFd.Get(), &one, sizeof(one));
}

}  // namespace orvix::zyn::internal
