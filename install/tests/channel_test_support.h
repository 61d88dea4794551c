// Test helpers of the process channels: a scripted stand-in of the privileged helper tool's
// service on a socket of the test's own, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/view_mediator_base.h"
#include "compat/xpc/xpc.h"

namespace channeltest {

// The channel names a test made up: their folders in the machine's temporary folder go with
// the test, whichever side made them.
class ChannelFolders {
 public:
  ChannelFolders() = default;
  ChannelFolders(const ChannelFolders&) = delete;
  ChannelFolders& operator=(const ChannelFolders&) = delete;
  ~ChannelFolders() {
    std::error_code ignored;
    for (const std::string& name : names_) std::filesystem::remove_all("/tmp/kwz.CB." + name, ignored);
  }
  const std::string& add(std::string name) { return names_.emplace_back(std::move(name)); }

 private:
  std::vector<std::string> names_;
};

// What the scripted service does with one request: a reply, no reply, a dropped connection, or
// a reply after which the connection is dropped.
struct ServiceAnswer {
  enum Kind { kReply, kSilent, kDrop, kReplyThenDrop } kind = kReply;
  std::string text;
};

// Serves one connection at a time on a socket below a short private folder; every request is
// recorded and answered by the script.
class ScriptedService {
 public:
  explicit ScriptedService(std::function<ServiceAnswer(const std::string&)> script) : script_(std::move(script)) {
    std::string folder = (std::filesystem::temp_directory_path() / "xpcT.XXXXXX").string();
    folder_ = ::mkdtemp(folder.data());
    path_ = folder_ + "/s.sock";
    listening_ = listener_.listenAt(path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    stop_ = true;
    thread_.join();
    listener_.close();
    std::filesystem::remove_all(folder_);
  }
  const std::string& path() const { return path_; }
  bool listening() const { return listening_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      const int fd = listener_.accept(50);
      if (fd < 0) continue;
      ++connections_;
      std::string body;
      bool open = true;
      while (open && !stop_) {
        const auto got = compat::xpc::receiveFrame(fd, body, 50);
        if (got == compat::xpc::Receive::kClosed) break;
        if (got == compat::xpc::Receive::kTimedOut) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(body);
        }
        const ServiceAnswer answer = script_(body);
        if (answer.kind == ServiceAnswer::kReply || answer.kind == ServiceAnswer::kReplyThenDrop)
          compat::xpc::sendFrame(fd, answer.text);
        if (answer.kind == ServiceAnswer::kDrop || answer.kind == ServiceAnswer::kReplyThenDrop) open = false;
      }
      ::close(fd);
    }
  }

  std::function<ServiceAnswer(const std::string&)> script_;
  std::string folder_;
  std::string path_;
  compat::xpc::Listener listener_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Records the mediator calls the channels make.
class RecordingMediator : public ViewMediatorBase {
 public:
  void sendMessageToView(const std::string& name, const std::string& data) override { add("toView:" + name + ":" + data); }
  void handleMessageFromView(const std::string& name, const std::string& data) override {
    add("fromView:" + name + ":" + data);
  }
  void setProxyCredentials(const std::string& user, const std::string&) override { add("proxy:" + user); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The analytics events sent while installed: "<first argument>|<value>" and the extra fields.
struct RecordedEvent {
  std::string name;
  std::string value;
  std::map<std::string, std::string> extra;
};
class EventLog {
 public:
  void add(RecordedEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};
class RecordingIngest : public Ingest {
 public:
  explicit RecordingIngest(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  bool sendAnalyticsEvent(const std::string& name, const std::string&, const std::string&, const std::string&,
                          const std::string& value, const std::map<std::string, std::string>& extra) override {
    log_->add({name, value, extra});
    return true;
  }

 private:
  std::shared_ptr<EventLog> log_;
};
// Makes the process's analytics builder a recording one (until the factories are reset).
inline std::shared_ptr<EventLog> recordEvents() {
  auto log = std::make_shared<EventLog>();
  Ingest::destroyInstance();
  app::collaboratorFactories().ingest = [log] { return std::unique_ptr<Ingest>(new RecordingIngest(log)); };
  return log;
}

// Polls until done() holds, up to ten seconds.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

inline std::string toolsDir() { return std::string(std::getenv("TEST_BINARY_DIR")) + "/tools/bin"; }

}  // namespace channeltest
