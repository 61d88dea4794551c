// Reading the shared flag file, as every process of the family does at start and after each
// announced fetch: the manager's load (locked read, Base64, AES-256-CBC, JSON parse) and rebuild
// of the flag map, against the standard tools doing the same decoding and a JSON round trip
// (base64 -d | openssl enc -d -aes-256-cbc | jq -c .) on the same file in the same run. Both
// report bytes of the file per second; the goal is at least half the tools' throughput.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "compat/platform/settings.h"
#include "zyn/identity/feature/FeatureFlagKeys.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/JsonText.h"

namespace {

using orvix::zyn::internal::ZynFeatureManager;

// The SDK's folders in a temporary home, so the run never touches the real one.
struct BenchHome {
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zynflagsbenchXXXXXX").string();
    path = ::mkdtemp(pattern.data());
    auto& settings = compat::Settings::instance();
    settings.setHomeRoot(path);
    settings.setSystemRoot(path + "/root");
    settings.setConsoleUser(compat::ConsoleUser{"bench", ::geteuid(), ::getegid(), path});
  }
  ~BenchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A service answer of about `budget` bytes: the three clients the SDK applies, each with releases
// of features and Base64 meta values.
std::string LargeAnswer(size_t budget) {
  const char* const clients[] = {"ZynBaseFeatureClient", "Zyn_1_40", "Zyn_"};
  const std::string value = orvix::zyn::Base64Encode("{\"MAC_FS_OVERRIDE\":\"1.*\",\"x\":[1,2,3]}", 38);
  std::string text = "{\"ttl\":3600,\"FeatureFlagsVersion\":\"9.1\",\"clients\":{";
  int release = 0;
  for (size_t c = 0; c < 3; ++c) {
    text.append(c ? ",\"" : "\"").append(clients[c]).append("\":{\"releases\":[");
    for (int r = 0; text.size() < budget * (c + 1) / 3; ++r, ++release) {
      text.append(r ? "," : "").append("{\"release_name\":\"release-").append(std::to_string(release));
      text.append("\",\"features\":[");
      for (int f = 0; f < 40; ++f) {
        text.append(f ? ",\"Feature_" : "\"Feature_").append(std::to_string(release * 40 + f)).append("\"");
      }
      text.append("],\"meta\":[");
      for (int m = 0; m < 10; ++m) {
        text.append(m ? ",{\"k\":\"Meta_" : "{\"k\":\"Meta_").append(std::to_string(release * 10 + m));
        text.append("\",\"v\":\"").append(value).append("\"}");
      }
      text.append("]}");
    }
    text.append("]}");
  }
  return text.append("}}");
}

struct FlagFile {
  FlagFile() {
    // The file holds the answer as the SDK writes it (tab-indented), which must stay within the
    // 5 MiB a reader accepts: the compact answer is scaled to that.
    const size_t limit = ZynFeatureManager::kMaxFlagsTextSize - 65536;
    Json::Value parsed;
    orvix::zyn::ParseJsonText(LargeAnswer(limit), parsed);
    const size_t written = orvix::zyn::WriteJsonText(parsed).size();
    auto writer = std::make_unique<ZynFeatureManager>();
    if (!writer->ParseFlagsText(LargeAnswer(limit * limit / written)) || writer->WriteFlagsFile() != 0 ||
        orvix::zyn::WriteJsonText(writer->GetDocument()).size() > ZynFeatureManager::kMaxFlagsTextSize ||
        ZynFeatureManager::GetFlagsFilePath(path) != 0) {
      std::fprintf(stderr, "cannot write the flag file\n");
      std::exit(1);
    }
    size = std::filesystem::file_size(path);
    plainSize = orvix::zyn::WriteJsonText(writer->GetDocument()).size();
  }
  std::string path;
  uint64_t size = 0;
  uint64_t plainSize = 0;
};

FlagFile& File() {
  static BenchHome home;
  static FlagFile file;
  return file;
}

void BM_LoadLocalFlagsAndRebuild(benchmark::State& state) {
  FlagFile& file = File();
  ZynFeatureManager manager;
  for (auto _ : state) {
    if (manager.LoadLocalFlags() != 0 || !manager.RebuildFlagMap()) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
  state.counters["plain_bytes"] = static_cast<double>(file.plainSize);
}
BENCHMARK(BM_LoadLocalFlagsAndRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64OpensslJq(benchmark::State& state) {
  FlagFile& file = File();
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : orvix::zyn::GetFeatureFlagFileKey()) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  const std::string command = "base64 -d '" + file.path + "' | openssl enc -d -aes-256-cbc -K " + hex + " -iv " +
                              std::string(32, '0') + " | jq -c . > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the tools failed (is jq installed?)");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}
BENCHMARK(BM_Base64OpensslJq)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
