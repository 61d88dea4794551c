/*
 * Builds thread names of the form "com.orvix.zyn-<task>-<thread id>" and sets them on the calling
 * thread cut to 15 bytes. SetCurrentThreadName hands back the name it replaced. ScopedThreadName
 * keeps that name and puts it back in its destructor.
 */
#include "zyn/platform/threads/ScopedThreadName.h"

#include <sstream>

#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

constexpr char kThreadNamePrefix[] = "com.orvix.zyn-";
constexpr size_t kPlatformNameLimit = 15;  // bytes the kernel keeps, without the NUL

}  // namespace

void ThreadIdToString(std::ostream& out, pthread_t thread) { out << static_cast<unsigned long long>(thread); }

namespace OSUtils {

std::string MakeThreadName(const std::string& taskName) {
  std::ostringstream name;
  name << kThreadNamePrefix;
  // An empty task name leaves out both its part and its dash.
  if (!taskName.empty()) name << taskName << "-";
  ThreadIdToString(name, ::pthread_self());
  return name.str();
}

void SetPthreadName(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, kPlatformNameLimit).c_str());
}

std::string SetCurrentThreadName(const std::string& taskName) {
  // Zeroed, and larger than any kernel thread name, so the copy ends within the buffer.
  char previous[65] = {};
  ::pthread_getname_np(::pthread_self(), previous, sizeof(previous));
  SetPthreadName(MakeThreadName(taskName));
  return previous;
}

}  // namespace OSUtils

ScopedThreadName::ScopedThreadName(const std::string& taskName)
    : previousName_(OSUtils::SetCurrentThreadName(taskName)) {}

ScopedThreadName::~ScopedThreadName() { OSUtils::SetPthreadName(previousName_); }

}  // namespace orvix::zyn
