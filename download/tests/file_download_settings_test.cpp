/*
 * Checks how download settings are derived from preferences and from a FileDownloadInput. It
 * covers the defaults of a fresh object, clamping of segment size and thread count, merging of a
 * later preference set into an earlier one, URL splitting, and the names and defaults that
 * initialize fills in. The setup and HttpSession tests then follow the settings into a session,
 * which gets a proxy manager only when setup succeeds and a new one on refresh. LogCapture
 * collects log lines so a test can check what was, or was not, logged.
 */
#include <gtest/gtest.h>

#include "download/engine/net/http_session.h"
#include "download/engine/net/proxy_manager.h"
#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/settings/file_download_settings.h"
#include "download/engine/settings/file_settings_setup.h"
#include "foundation/tests/support/log_capture.h"

namespace zure {
namespace {

TEST(FileDownloadSettings, NewEngineDefaults) {
  FileDownloadSettings settings;
  EXPECT_EQ(settings.preferences.threadCount, 12u);
  EXPECT_EQ(settings.port, 0u);
  EXPECT_TRUE(settings.resumable);
  EXPECT_TRUE(settings.restartFromBeginning);
  EXPECT_EQ(settings.maxRetryAfter, 60u);
  EXPECT_TRUE(settings.requestHeaders.empty());
}

// Values below 65536 rise to it and values above 4194304 fall to it, each with a trace line naming
// the bound crossed. In-range values pass untouched and log nothing about the segment size. For
// example, 65535 becomes 65536 and 4194305 becomes 4194304.
TEST(FileDownloadSettings, SegmentSizeIsClamped) {
  struct Case {
    uint64_t given, accepted;
    const char* line;
  } cases[] = {
      {0, 65536, "is less than the minimum value"},
      {65535, 65536, "is less than the minimum value"},
      {65536, 65536, nullptr},
      {2097152, 2097152, nullptr},
      {4194304, 4194304, nullptr},
      {4194305, 4194304, "is more than the maximum value"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FileDownloadSettings settings;
    DownloadPreferences prefs;
    prefs.segmentSize = c.given;
    // The call reports success even when it had to clamp the value.
    EXPECT_TRUE(settings.copyPreferences(prefs));
    EXPECT_EQ(settings.preferences.segmentSize, c.accepted) << c.given;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line, zuvu::LOG_LEVEL_TRACE)) << c.given;
    } else {
      EXPECT_FALSE(log.contains("preference segment size")) << c.given;
    }
  }
}

// An out-of-range count falls back to a default that depends on the algorithm. Without it, 1 and
// 15 are kept while 0 and 16 become 12. With it, 16 and 50 are kept while 0 and 51 become 40.
TEST(FileDownloadSettings, ThreadCountFollowsTheAlgorithmLimits) {
  struct Case {
    bool adaptive;
    uint64_t given, accepted;
  } cases[] = {
      {false, 1, 1}, {false, 15, 15}, {false, 16, 12}, {false, 0, 12},
      {true, 16, 16}, {true, 50, 50}, {true, 0, 40}, {true, 51, 40},
  };
  for (const Case& c : cases) {
    FileDownloadSettings settings;
    DownloadPreferences prefs;
    prefs.useAdaptiveAlgorithm = c.adaptive;
    prefs.threadCount = c.given;
    settings.copyPreferences(prefs);
    EXPECT_EQ(settings.preferences.threadCount, c.accepted) << c.adaptive << " " << c.given;
  }
}

TEST(FileDownloadSettings, LaterPreferencesKeepEarlierValuesWhereThePartSays) {
  LogCapture log;
  FileDownloadSettings settings;
  DownloadPreferences first;
  first.threadCount = 8;
  first.proxyUserName = "DOM\\user";
  first.proxyPassword = "secret";
  first.headers = {{"X-B", "1"}, {"X-A", "2"}};
  settings.copyPreferences(first);

  DownloadPreferences later;
  later.threadCount = 16;  // outside 1..15: the earlier 8 stays
  later.headers = {{"X-B", "3"}, {"X-C", "4"}};
  later.tailFirst = true;
  later.maxRetryAfter = 0;
  // Fields left at their defaults in the later set do not erase earlier ones, so the proxy
  // credentials survive. A rejected thread count keeps the earlier 8 rather than the 12 a fresh
  // object would fall back to.
  settings.copyPreferences(later);

  EXPECT_EQ(settings.preferences.threadCount, 8u);
  EXPECT_EQ(settings.preferences.proxyUserName, "DOM\\user");
  EXPECT_EQ(settings.preferences.proxyPassword, "secret");
  EXPECT_TRUE(settings.preferences.tailFirst);
  // Zero is taken as a real value, replacing the default of 60.
  EXPECT_EQ(settings.preferences.maxRetryAfter, 0u);
  // Headers merge by name: X-B takes the later value 3, X-A stays, X-C is added, and
  // requestHeaders comes out ordered by name.
  ASSERT_EQ(settings.requestHeaders.size(), 3u);
  EXPECT_EQ(settings.requestHeaders[0].headerName(), "X-A");
  EXPECT_EQ(settings.requestHeaders[1].headerName(), "X-B");
  EXPECT_EQ(settings.requestHeaders[1].headerValue(), "3");
  EXPECT_EQ(settings.requestHeaders[2].headerName(), "X-C");
  EXPECT_FALSE(log.contains("secret")) << "the proxy password never reaches the log";

  DownloadPreferences replacing;
  replacing.replaceHeaders = true;
  // With replaceHeaders set, this set's empty header list replaces the merged one instead of
  // merging into it, which clears both lists.
  settings.copyPreferences(replacing);
  EXPECT_TRUE(settings.preferences.headers.empty());
  EXPECT_TRUE(settings.requestHeaders.empty());
}

// The scheme is matched regardless of case and may be absent, which means http. A missing or empty
// port takes 443 or 80, and a non-numeric port gives 0. The name is the text after the path's last
// slash, so a path ending in a slash has an empty name.
TEST(SplitUrl, SplitsSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    uint64_t port;
    bool https;
    const char* path;
    const char* name;
  } cases[] = {
      {"https://h:8443/a/b/file.zip", "h", 8443, true, "a/b/file.zip", "file.zip"},
      {"HTTPS://h/a/file.zip", "h", 443, true, "a/file.zip", "file.zip"},
      {"HtTpS://h:/x", "h", 443, true, "x", "x"},
      {"http://127.0.0.1:8080/f", "127.0.0.1", 8080, false, "f", "f"},
      {"http://h/dir/", "h", 80, false, "dir/", ""},
      {"h/only/name.bin", "h", 80, false, "only/name.bin", "name.bin"},
      {"http://h", "h", 80, false, "", ""},
      {"http://h:x1/f", "h", 0, false, "f", "f"},
  };
  for (const Case& c : cases) {
    UrlParts parts = splitUrl(c.url);
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.isHttps, c.https) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.name, c.name) << c.url;
  }
}

// The temporary file name is the file name plus a fixed suffix. The head-call URL contributes only
// its path and query, a non-empty target folder gains a trailing slash, and the user agent and
// referer get defaults when the input leaves them empty.
TEST(FileDownloadSettings, InitializeFillsNamesAndDefaults) {
  LogCapture log;
  FileDownloadInput input;
  input.serverFullPath = "https://h:8443/a/b/file.zip";
  input.serverFullPathForHeadCall = "https://other/head/path.zip?x=1";
  input.targetFolder = "/tmp/t";
  input.resumable = false;
  FileDownloadSettings settings;
  ASSERT_TRUE(settings.initialize(input));
  EXPECT_EQ(settings.host, "h");
  EXPECT_EQ(settings.port, 8443u);
  EXPECT_EQ(settings.isHttps, 1);
  EXPECT_EQ(settings.serverPath, "a/b/file.zip");
  EXPECT_EQ(settings.fileName, "file.zip");
  EXPECT_EQ(settings.tempFileName, "file.zip.zivoduzeridu");
  EXPECT_EQ(settings.headCallPath, "head/path.zip?x=1");
  EXPECT_EQ(settings.targetFolder, "/tmp/t/");
  EXPECT_EQ(settings.userAgent, "Lumora");
  EXPECT_EQ(settings.referer, "Orvix.referer");
  EXPECT_FALSE(settings.resumable);
  EXPECT_TRUE(log.contains("INFO: serverfullpathForHeadCall is set in input structure of DLE", zuvu::LOG_LEVEL_INFO));

  // With the same input reused, a target file name overrides the name taken from the URL, an empty
  // folder stays empty, and a given user agent is kept.
  input.targetFileName = "named.pkg";
  input.targetFolder.clear();
  input.userAgent = "agent";
  FileDownloadSettings named;
  ASSERT_TRUE(named.initialize(input));
  EXPECT_EQ(named.fileName, "named.pkg");
  EXPECT_EQ(named.tempFileName, "named.pkg.zivoduzeridu");
  EXPECT_EQ(named.targetFolder, "");
  EXPECT_EQ(named.userAgent, "agent");
}

// Both URLs yield an empty file name and no target name is given, so setup fails with a retryable
// error and no proxy manager is created.
TEST(FileSettingsSetup, UrlWithoutNameFailsWithInvalidArgument) {
  for (const char* url : {"http://h/dir/", ""}) {
    LogCapture log;
    FileDownloadInput input;
    input.serverFullPath = url;
    FileDownloadSettings settings;
    HttpSession session;
    DleErrorInfo error;
    EXPECT_FALSE(initializeFileSettings(input, settings, session, error)) << url;
    EXPECT_EQ(error.errorType, DLE_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(error.userRetryable);
    EXPECT_EQ(error.message, "Input parameter structure contains invalid values as preference");
    EXPECT_TRUE(log.contains("failed to init the pref of Zure", zuvu::LOG_LEVEL_WARN));
    EXPECT_EQ(session.proxyManager(), nullptr);
  }
}

TEST(FileSettingsSetup, NamedTargetRescuesAUrlWithoutName) {
  FileDownloadInput input;
  input.serverFullPath = "http://h/dir/";
  input.targetFileName = "f.bin";
  FileDownloadSettings settings;
  HttpSession session;
  DleErrorInfo error;
  ASSERT_TRUE(initializeFileSettings(input, settings, session, error));
  EXPECT_EQ(error.errorType, DLE_ERROR_NONE);
  // The session keeps the address of the settings' own preferences, so the settings must outlive
  // every use of the session.
  EXPECT_EQ(session.preferences(), &settings.preferences);
  EXPECT_NE(session.proxyManager(), nullptr);
}

TEST(HttpSession, NullPreferencesAreRefused) {
  HttpSession session;
  DleErrorInfo error;
  EXPECT_FALSE(session.initialize(nullptr, error));
  EXPECT_EQ(error.errorType, DLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(error.message, "Input preference is null");
  EXPECT_TRUE(error.userRetryable);
}

TEST(HttpSession, RefreshReplacesTheProxyManager) {
  DownloadPreferences prefs;
  HttpSession session;
  DleErrorInfo error;
  ASSERT_TRUE(session.initialize(&prefs, error));
  auto before = session.proxyManager();
  // Refresh installs a new manager instead of resetting the old one in place, which is why the two
  // pointers differ.
  session.refresh();
  auto after = session.proxyManager();
  EXPECT_NE(before, after);
  EXPECT_NE(before->gProxyDict(), nullptr) << "a holder keeps the old manager usable";
  session.release();
  EXPECT_EQ(session.proxyManager(), nullptr);
}

}  // namespace
}  // namespace zure
