// Multi-part events: parts written as they come, merged in order at the end and submitted with
// their parameters; events left open by an ended process are submitted at the next start.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "event_test_support.h"
#include "instance_test_support.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/types/errors.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/mp_event_processor.h"

namespace telvor {
namespace {

// One call of the submit callback, as recorded.
struct Submitted {
  std::string json;
  bool batch;
  bool auth;
  int validate;
};

// Leaves all other bytes zero, so two GUIDs can share their first byte yet differ.
utils::Guid guidStartingWith(uint8_t first, uint8_t last) {
  utils::Guid::Bytes bytes{};
  bytes[0] = first;
  bytes[15] = last;
  return utils::Guid(bytes);
}

class MPEventTest : public ::testing::Test {
 protected:
  MPEventTest() { setLogger(std::make_unique<test::TraceLogger>(sink)); }
  ~MPEventTest() override { resetLogger(); }

  // The provider is built once, on first use, so a test can change fixture.config before the first
  // make().
  IngestConfigProvider& provider() {
    if (!fixture.owned) fixture.provider();
    return *fixture.owned;
  }
  // The callback is installed before start(), so events recovered from disk at start are recorded
  // too. With refuse set, it throws for any event holding "refuse".
  std::unique_ptr<MPEventProcessor> make() {
    provider();
    auto processor = std::make_unique<MPEventProcessor>(*fixture.owned, folder, nullptr, "main");
    processor->setSubmitCallback([this](const char* json, bool batch, bool auth, int validate, const char*) {
      std::lock_guard<std::mutex> lock(mutex);
      if (refuse && std::string(json).find("\"refuse\"") != std::string::npos)
        throw std::system_error(telvor_error::invalid_event_format);
      submitted.push_back({json, batch, auth, validate});
    });
    processor->start();
    return processor;
  }
  std::vector<Submitted> events(size_t n) {
    EXPECT_TRUE(test::waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return submitted.size() >= n;
    })) << "fewer than " << n << " events submitted";
    std::lock_guard<std::mutex> lock(mutex);
    return submitted;
  }
  // One event built from the given parts (key, json) and ended.
  void build(MPEventProcessor& p, const utils::Guid& guid, const std::vector<std::pair<std::string, std::string>>& parts) {
    p.begin(guid);
    for (const auto& [key, json] : parts) p.addPart(guid, key, json, false);
    p.end(guid);
  }

  test::ScopedHome home;
  std::shared_ptr<test::Sink> sink = std::make_shared<test::Sink>();
  test::ConfigFixture fixture;
  Path folder = StoragePaths::dataRoot(true) / "mp";
  std::mutex mutex;
  std::vector<Submitted> submitted;
  bool refuse = false;
};

TEST_F(MPEventTest, PartsAreCheckedAndMergedInOrder) {
  auto p = make();
  const utils::Guid guid = utils::Guid::generate();
  p->begin(guid);
  const struct {
    const char* key;
    const char* json;
  } refused[] = {{"", "[1,2]"}, {"a", "not json"}, {"", "not json"}};
  for (const auto& r : refused) {
    try {
      p->addPart(guid, r.key, r.json, false);
      ADD_FAILURE() << "accepted key=" << r.key << " json=" << r.json;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(telvor_error::invalid_argument));
    }
  }
  // Merging keeps the order of first appearance. A keyed value goes under its key, and an empty
  // key spreads the object's members at top level. A repeated key with objects merges their
  // members, and a repeated scalar keeps the last value.
  p->addPart(guid, "a", "1", false);
  p->addPart(guid, "", R"({"b":"t"})", false);
  p->addPart(guid, "x", R"({"y":1})", false);
  p->addPart(guid, "x", R"({"z":2})", false);
  p->addPart(guid, "n", "1", false);
  p->addPart(guid, "n", "2", false);
  p->end(guid);
  const auto got = events(1);
  EXPECT_EQ(got[0].json, R"({"a":1,"b":"t","x":{"y":1,"z":2},"n":2})");
  // Without parameters: the configuration's defaults.
  EXPECT_TRUE(got[0].batch);
  EXPECT_TRUE(got[0].auth);
  EXPECT_EQ(got[0].validate, -1);
}

TEST_F(MPEventTest, SubmitParametersApplyAndTheZeroGuidDoesNothing) {
  // With encryption on in the configuration, the assembled event still reaches the callback as
  // plain JSON.
  fixture.config.reserved.security.encryptionEnabled = true;
  fixture.config.reserved.security.encryptionPassphrase = "mp passphrase";
  auto p = make();
  const utils::Guid guid = utils::Guid::generate();
  p->begin(guid);
  p->addPart(guid, "k", R"("v")", false);
  // TriBool::default_ leaves validate at -1, while batch and auth take the values given.
  p->setSubmitParams(guid, false, false, TriBool::default_);
  // The default GUID is zero, and begin, addPart and end on it do nothing, not even check the
  // JSON.
  const utils::Guid zero;
  p->begin(zero);
  p->addPart(zero, "k", "not json", false);  // nothing checked, nothing written
  p->end(zero);
  p->end(guid);
  const auto got = events(1);
  EXPECT_EQ(got[0].json, R"({"k":"v"})");
  EXPECT_FALSE(got[0].batch);
  EXPECT_FALSE(got[0].auth);
  EXPECT_EQ(got[0].validate, -1);
}

TEST_F(MPEventTest, EventLeftOpenIsSubmittedAtTheNextStart) {
  const utils::Guid guid = utils::Guid::generate();
  {
    auto p = make();
    p->begin(guid);
    p->addPart(guid, "a", "1", false);
    // Parameters set before the processor is destroyed are kept with the open event;
    // TriBool::true_ becomes validate 1.
    p->setSubmitParams(guid, true, false, TriBool::true_);
  }  // the process "ends" without the end record
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(submitted.empty());
  }
  // A new processor over the same folder finds the event without its end record and submits it
  // with the saved parameters.
  auto p = make();
  const auto got = events(1);
  EXPECT_EQ(got[0].json, R"({"a":1})");
  EXPECT_TRUE(got[0].batch);
  EXPECT_FALSE(got[0].auth);
  EXPECT_EQ(got[0].validate, 1);
}

TEST_F(MPEventTest, EventOfAProcessThatDiedIsSubmittedAtTheNextStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  provider();
  const utils::Guid guid = utils::Guid::generate();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Writes the begin, a part and the parameters, then dies without closing anything.
    MPEventProcessor* p = new MPEventProcessor(*fixture.owned, folder, nullptr, "main");
    p->begin(guid);
    p->addPart(guid, "from", R"("child")", false);
    p->setSubmitParams(guid, false, true, TriBool::false_);
    _exit(0);
  }
  int status = 0;
  // The child must have exited with 0, so its writes were complete before the parent starts
  // reading.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto p = make();
  const auto got = events(1);
  EXPECT_EQ(got[0].json, R"({"from":"child"})");
  EXPECT_FALSE(got[0].batch);
  EXPECT_TRUE(got[0].auth);
  EXPECT_EQ(got[0].validate, 0);
}

TEST_F(MPEventTest, RefusedEventIsDroppedAndDoesNotBlockItsShard) {
  refuse = true;
  auto p = make();
  // Same first byte: one shard file, the refused event ahead of the good one.
  build(*p, guidStartingWith(0x42, 1), {{"refuse", "true"}});
  build(*p, guidStartingWith(0x42, 2), {{"ok", "true"}});
  const auto got = events(1);
  EXPECT_EQ(got[0].json, R"({"ok":true})");
  EXPECT_TRUE(sink->has("Dropping refused multi-part event", LogLevel::error));
}

// Through the instance: presets from begin, routing by the parameters.
class MPInstanceTest : public test::InstanceTest {};

TEST_F(MPInstanceTest, AssembledEventsAreRoutedByTheirParameters) {
  start();
  utils::Guid first;
  instance->beginMultiPartEvent(first);
  instance->addMultiPartEventPart(first, "time", ("\"" + utils::nowIso8601Micros() + "\"").c_str());
  instance->endMultiPartEvent(first);
  ASSERT_TRUE(test::waitUntil([&] { return line(PipelineKind::auth).numEvents() == 1; }));

  utils::Guid second;
  instance->beginMultiPartEvent(second);
  instance->addMultiPartEventPart(second, "time", ("\"" + utils::nowIso8601Micros() + "\"").c_str());
  instance->setMultiPartSubmitParams(second, false, false, TriBool::default_);
  instance->endMultiPartEvent(second);
  // Not batched while anon is SaveOnly: stored in anon for a later post.
  ASSERT_TRUE(test::waitUntil([&] { return line(PipelineKind::anon).numEvents() == 1; }));
  EXPECT_EQ(line(PipelineKind::auth).numEvents(), 1u);
}

}  // namespace
}  // namespace telvor
