// Stand-in for the desktop service (built as desktop_service) and the desktop application
// (built as desktop_app), which the installer starts at hand-over. Each records its command
// line, joins the messaging library's bus under its own client name and plays a script, so a
// test can act the apps back end and the desktop application through the library.
//
// DESKTOP_STANDIN_CONTROL names the control folder (without it the program records nothing,
// plays no script and exits 0). For the n-th start of a role ("service" or "app") it writes
//   <role>.<n>.args      its arguments after the program path, one a line
//   <role>.<n>.process   how it was started: ids, session, terminal, folder, descriptors, environment
//   <role>.received      every message it received, "name<TAB>data" a line (appended)
//   <role>.<n>.done      its exit code, written last
//   <role>.<n>.error     what went wrong, when a step of the script failed
// and plays <role>.<n>.script, else <role>.script, one step a line:
//   send NAME [FILE]     sends message NAME with the content of FILE (in the control folder)
//   wait NAME [MS]       waits for a message NAME not waited for before (default 30000 ms)
//   waitfile FILE [MS]   waits until FILE exists in the control folder (default 30000 ms)
//   sleep MS
//   exit CODE            ends now with CODE (the default end is 0)
// The messaging library is the one the family installs: "TLU/VivuzoZiduzez.dylib" in the
// maker's desktop-common folder below the system root.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/paths.h"
#include "install/handover/ferrow_interface.h"
#include "tools/standin_support/process_record.h"
#include "tools/standin_support/standin_files.h"

#ifndef STANDIN_ROLE
#error "STANDIN_ROLE names the role"
#endif

namespace {

using standin::readFile;
using standin::writeFile;

constexpr const char* kRole = STANDIN_ROLE;
constexpr const char* kLibrary =
    "/Library/Application Support/Orvix/Didiz Ivoredi Redira/TLU/VivuzoZiduzez.dylib";
constexpr int kDefaultWaitMs = 30000;

struct Received {
  std::string name;
  bool waitedFor = false;
};

std::mutex gMutex;
std::condition_variable gArrived;
std::vector<Received> gReceived;
std::string gControl;

std::string clientName() { return std::string(kRole) == "service" ? "ODS" : "LUD"; }

void appendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// The number of this start: the first n whose args file this process could create.
int claimStart() {
  for (int n = 1; n < 1000; ++n) {
    const std::string path = gControl + "/" + kRole + "." + std::to_string(n) + ".args";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
  }
  return 0;
}

std::string oneLine(const char* text) {
  std::string line = text ? text : "";
  for (char& c : line)
    if (c == '\n' || c == '\t') c = ' ';
  return line;
}

void onMessage(const FerrowIncomingMessage* message) {
  if (!message || !message->name) return;
  std::lock_guard<std::mutex> lock(gMutex);
  appendFile(gControl + "/" + kRole + ".received", oneLine(message->name) + "\t" + oneLine(message->data) + "\n");
  gReceived.push_back({message->name});
  gArrived.notify_all();
}

bool waitForMessage(const std::string& name, int timeoutMs) {
  std::unique_lock<std::mutex> lock(gMutex);
  return gArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (Received& r : gReceived)
      if (!r.waitedFor && r.name == name) {
        r.waitedFor = true;
        return true;
      }
    return false;
  });
}

bool waitForFile(const std::string& path, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* control = std::getenv("DESKTOP_STANDIN_CONTROL");
  if (!control || !*control) return 0;
  gControl = control;
  const int start = claimStart();
  const std::string prefix = gControl + "/" + kRole + "." + std::to_string(start);
  std::string recorded;
  for (int i = 1; i < argc; ++i) recorded += std::string(argv[i]) + "\n";
  writeFile(prefix + ".args", recorded);
  standin::recordProcess(prefix + ".process");

  std::string script;
  if (!readFile(prefix + ".script", script)) readFile(gControl + "/" + kRole + ".script", script);

  void* library = nullptr;
  FerrowSendMessageFn send = nullptr;
  FerrowCloseFn close = nullptr;
  auto fail = [&](const std::string& why) {
    writeFile(prefix + ".error", why + "\n");
    if (close) close();
    writeFile(prefix + ".done", "3\n");
    return 3;
  };
  if (!script.empty()) {
    library = ::dlopen(compat::paths::machine(kLibrary).c_str(), RTLD_NOW);
    if (!library) return fail(std::string("cannot load the messaging library: ") + ::dlerror());
    auto init = reinterpret_cast<FerrowInitializeFn>(::dlsym(library, ferrow_entry::kInitialize));
    send = reinterpret_cast<FerrowSendMessageFn>(::dlsym(library, ferrow_entry::kSendMessage));
    close = reinterpret_cast<FerrowCloseFn>(::dlsym(library, ferrow_entry::kClose));
    if (!init || !send || !close) return fail("the messaging library lacks an export");
    if (init(nullptr, clientName().c_str(), &onMessage) != 0) return fail("initializeFerrow failed");
  }

  int exitCode = 0;
  std::istringstream steps(script);
  for (std::string line; std::getline(steps, line);) {
    std::istringstream words(line);
    std::string verb, first, second;
    words >> verb >> first >> second;
    if (verb.empty() || verb[0] == '#') continue;
    if (verb == "send") {
      std::string data;
      if (!second.empty() && !readFile(gControl + "/" + second, data)) return fail("no data file " + second);
      const FerrowOutgoingMessage message{first.c_str(), data.c_str(), kRole, "", 0};
      send(&message);
    } else if (verb == "wait") {
      if (!waitForMessage(first, second.empty() ? kDefaultWaitMs : std::atoi(second.c_str())))
        return fail("no message " + first);
    } else if (verb == "waitfile") {
      if (!waitForFile(gControl + "/" + first, second.empty() ? kDefaultWaitMs : std::atoi(second.c_str())))
        return fail("no file " + first);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(first.c_str())));
    } else if (verb == "exit") {
      exitCode = std::atoi(first.c_str());
      break;
    } else {
      return fail("unknown step " + verb);
    }
  }
  if (close) close();
  writeFile(prefix + ".done", std::to_string(exitCode) + "\n");
  return exitCode;
}
