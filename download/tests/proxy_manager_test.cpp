/*
 * Tests a proxy manager that takes its proxy settings from the proxy environment variables.
 * Lower-case names win over upper-case ones. The copy it hands out stays the same until
 * ProxyManager::notifySystemProxyChanged announces a change, and a caller still holding an earlier
 * copy keeps it unchanged. The fixture clears the six variables before each test and restores them
 * afterwards, so no test sees another's environment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/engine/net/proxy_manager.h"

namespace zure {
namespace {

// Clears the six proxy settings for a test and puts the originals back afterwards.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // The order matters: SetUp fills saved_ in this order, and TearDown pairs saved_[i] with
  // kNames[i].
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // std::nullopt records a variable that was unset, as distinct from one set to an empty
      // string, so TearDown can unset it again rather than set it to "".
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProxyEnvironment, ReadsLowerCaseFirstThenUpperCase) {
  ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9999", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:3129", 1);
  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  ProxyManager manager;
  auto dict = manager.gProxyDict();
  ASSERT_NE(dict, nullptr);
  // HTTP_PROXY is set to port 9999 as well, but the lower-case value wins. The https value comes
  // from HTTPS_PROXY because https_proxy is unset.
  EXPECT_EQ(dict->httpProxy, "http://127.0.0.1:3128");
  EXPECT_EQ(dict->httpsProxy, "http://127.0.0.1:3129");
  EXPECT_EQ(dict->noProxy, "localhost,127.0.0.1");
}

TEST_F(ProxyEnvironment, AnnouncedChangeReplacesTheCopyWithoutDisturbingHolders) {
  ProxyManager manager;
  auto before = manager.gProxyDict();
  EXPECT_TRUE(before->httpProxy.empty());

  ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
  // The variable is changed after the manager was built, so the manager is still handing out its
  // earlier copy.
  EXPECT_TRUE(manager.gProxyDict()->httpProxy.empty()) << "nothing changes until a change is announced";
  ProxyManager::notifySystemProxyChanged();
  EXPECT_EQ(manager.gProxyDict()->httpProxy, "http://127.0.0.1:3128");
  EXPECT_TRUE(before->httpProxy.empty()) << "a stream that took the old copy keeps it";
}

TEST_F(ProxyEnvironment, ReadersAndAnnouncementsMeetSafely) {
  auto manager = std::make_unique<ProxyManager>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto dict = manager->gProxyDict();
        ASSERT_NE(dict, nullptr);
        (void)dict->httpProxy.size();
      }
    });
  }
  // Three readers call gProxyDict throughout 200 announcements; a null copy in any reader fails
  // the test.
  for (int i = 0; i < 200; ++i) ProxyManager::notifySystemProxyChanged();
  stop = true;
  for (auto& t : readers) t.join();
  // The readers are joined first, so none of them is still using the manager when it is destroyed.
  manager.reset();
  ProxyManager::notifySystemProxyChanged();  // a destroyed manager is no longer called
}

}  // namespace
}  // namespace zure
