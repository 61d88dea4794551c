// Root-side test aid for the SDK's readers of small files in the user's home: what an ordinary
// user (uid 65534) can put at the name a root process reads, and a watchdog that keeps a reader
// that waits on a FIFO from hanging the run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "compat/platform/tests/planted_links.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"

namespace orvix::zyn::test {

// What stands at the name: the user's own file with the value (the one case that is read), a
// FIFO, a link to a root-only file with the value, or the value followed by more than a small
// file may hold.
enum class ReadPlant { kUsersFile, kFifo, kLinkToRootsFile, kEndlessFile };
constexpr ReadPlant kReadPlants[] = {ReadPlant::kUsersFile, ReadPlant::kFifo, ReadPlant::kLinkToRootsFile,
                                     ReadPlant::kEndlessFile};
inline const char* NameOf(ReadPlant plant) {
  switch (plant) {
    case ReadPlant::kUsersFile:
      return "the user's regular file";
    case ReadPlant::kFifo:
      return "a FIFO";
    case ReadPlant::kLinkToRootsFile:
      return "a link to a root-only file";
    default:
      return "a file larger than its reader takes";
  }
}

// Plants `plant` at `path` as uid 65534, whose folder it lies in; the link's target is the
// root-only (0600) file `rootsFile`, made here with `value`; the endless file holds more than
// `limit`, the most the reader takes. True when planted.
inline bool PlantForReader(ReadPlant plant, const std::string& path, const std::string& value,
                           const std::string& rootsFile, size_t limit = kSmallFileLimit) {
  const auto writeAsUser = [&](const std::string& content) {
    return compat::test::asOtherUser([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      return ::close(fd) == 0 && written;
    });
  };
  switch (plant) {
    case ReadPlant::kUsersFile:
      return writeAsUser(value);
    case ReadPlant::kFifo:
      return compat::test::asOtherUser([&] { return ::mkfifo(path.c_str(), 0644) == 0; });
    case ReadPlant::kLinkToRootsFile: {
      const int fd = ::open(rootsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const bool written = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
      return ::close(fd) == 0 && written && compat::test::plantLink(rootsFile, path);
    }
    default:
      return writeAsUser(value + std::string(limit, ' '));
  }
}

// What the kernel says the thread `tid` of this process waits in ("wait_for_partner" for an
// open of a FIFO with no writer, "pipe_read" for a read of an empty one); empty when running.
inline std::string WaitChannelOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string channel;
  in >> channel;
  return channel == "0" ? std::string() : channel;
}

// Runs `read` on a thread of its own and answers whether it returned without waiting on the FIFO
// at `fifo`. A watchdog watches where the reader's thread waits: once it waits on a FIFO (an open
// with no writer, or a read of an empty one) it has been caught, and the watchdog gives it what
// the user's writer would, `value` through the FIFO, so that it ends at once and the caller sees
// what it made of that. Where the kernel does not say where a thread waits, a reader still busy
// after minutes counts as caught; that wait is only a backstop, no verdict on speed.
inline bool ReturnsWithoutAWriter(const std::function<void()>& read, const std::string& fifo,
                                  const std::string& value) {
  std::promise<pid_t> started;
  std::future<pid_t> readerTid = started.get_future();
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread reader([&] {
    started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    read();
    done.set_value();
  });
  const pid_t tid = readerTid.get();
  const auto backstop = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool caught = false;
  while (returned.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const std::string channel = WaitChannelOf(tid);
    caught = channel == "wait_for_partner" || channel.rfind("pipe_", 0) == 0 ||
             std::chrono::steady_clock::now() > backstop;
    if (!caught) continue;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, value.data(), value.size());
      ::close(fd);
    }
    break;
  }
  reader.join();
  return !caught;
}

}  // namespace orvix::zyn::test
