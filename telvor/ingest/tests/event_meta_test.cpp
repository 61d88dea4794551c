/*
 * Checks the JSON that DebugStatistics and the meta-event builders produce. debugEntity renders
 * statistics through writeDebugEntity into a string, so outputs can be compared as exact text,
 * which also pins member order. Builder texts are compared whole, or parsed and probed member by
 * member. The last test feeds every builder's output through EventPreset to confirm the preset's
 * rules accept it.
 */
#include <gtest/gtest.h>

#include <string>

#include "event_test_support.h"
#include "telvor/core/json/writer.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/types/errors.h"
#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/event/event_preset.h"
#include "telvor/ingest/event/meta_event.h"

namespace telvor {
namespace {

using debug::Action;
using debug::Item;
using debug::Reason;
using test::parseJson;
using test::str;

// No stored counts, so the statistics start empty.
constexpr uint64_t kNone[5] = {};

std::string debugEntity(const DebugStatistics& statistics) {
  std::string text;
  auto writer = json::makeStringWriter(text, 6, false);
  writeDebugEntity(*writer, statistics);
  // Flushed so that everything written is in text before it is returned.
  writer->flush();
  return text;
}

TEST(DebugStatistics, WritesOnlyNonZeroCountsWithTotalsUnderTheirNamespace) {
  DebugStatistics stats("own", kNone);
  // With no counts, the own source still writes its namespace, "primary".
  EXPECT_EQ(debugEntity(stats), R"({"entity.debug":{"cache":{"own":{"namespace":"primary"}}}})");

  stats.add("own", PipelineKind::auth, Item::event, Action::rejected, Reason::validation, 3);
  stats.add("own", PipelineKind::auth, Item::event, Action::rejected, Reason::error, 1);
  // The zero add leaves no trace. The rejected total is 3 + 1 = 4, written after the reasons.
  stats.add("own", PipelineKind::auth, Item::event, Action::rejected, Reason::validation, 0);
  EXPECT_EQ(debugEntity(stats),
            R"({"entity.debug":{"cache":{"own":{"namespace":"primary",)"
            R"("auth":{"event":{"rejected":{"error":1,"validation":3,"total":4}}}}}}})");

  // Out-of-range enum values are written as "unknown" rather than refused. A source other than the
  // own one is labelled "secondary", and opt_out is written as "opt-out".
  stats.add("another", static_cast<PipelineKind>(7), Item::http, Action::request, Reason::opt_out, 2);
  stats.add("another", PipelineKind::anon, static_cast<Item>(9), Action::sent, static_cast<Reason>(9), 1);
  EXPECT_EQ(debugEntity(stats),
            R"({"entity.debug":{"cache":{"another":{"namespace":"secondary",)"
            R"("anon":{"unknown":{"sent":{"unknown":1,"total":1}}},)"
            R"("unknown":{"http":{"request":{"opt-out":2,"total":2}}}},)"
            R"("own":{"namespace":"primary","auth":{"event":{"rejected":{"error":1,"validation":3,"total":4}}}}}}})");
}

TEST(DebugStatistics, StartsFromTheStoredCountsAndTakeAndResetBeginsAFreshPeriod) {
  // Entries 0, 2 and 4 show up as meta, auth and anon saved successes, and the zero entries write
  // nothing.
  const uint64_t stored[5] = {1, 0, 2, 0, 4};
  DebugStatistics stats("own", stored);
  EXPECT_EQ(debugEntity(stats),
            R"({"entity.debug":{"cache":{"own":{"namespace":"primary",)"
            R"("meta":{"event":{"saved":{"success":1,"total":1}}},)"
            R"("auth":{"event":{"saved":{"success":2,"total":2}}},)"
            R"("anon":{"event":{"saved":{"success":4,"total":4}}}}}}})");
  stats.add("own", PipelineKind::anon, Item::event, Action::saved, Reason::success, 1);

  // takeAndReset hands back the counts taken so far, anon at 4 + 1 = 5, and leaves stats holding
  // zeros.
  const DebugStatistics taken("own", stats.takeAndReset());
  EXPECT_NE(debugEntity(taken).find(R"("anon":{"event":{"saved":{"success":5,"total":5}}})"), std::string::npos);
  EXPECT_EQ(debugEntity(stats), R"({"entity.debug":{"cache":{"own":{"namespace":"primary"}}}})");
  EXPECT_EQ(stats.copy().at("own").size(), 5u);  // the five entries remain, at 0

  const DebugStatistics empty("own", DebugStatistics::Counts{});
  // With no sources at all, entity.debug is left out entirely, which gives an empty object.
  EXPECT_EQ(debugEntity(empty), "{}");
}

TEST(MetaEvents, ApiEvents) {
  const std::error_category& category = telvorErrorCategory();
  // Code 0 gives type "success" and no event.error_code, and the given text becomes the
  // description.
  EXPECT_EQ(makeApiMetaEvent("KEYRIX", 0, category, "fine").text,
            R"({"event.workflow":"Telvor","event.subcategory":"KEYRIX","event.type":"success",)"
            R"("event.subtype":"api","event.error_desc":"fine"})");
  const rapidjson::Document ok = parseJson(makeApiMetaEvent("QUOR", 0, category, "").text);
  EXPECT_FALSE(test::has(ok, "event.error_code"));
  // An empty description falls back to the category's message for the code.
  EXPECT_EQ(str(ok, "event.error_desc"), category.message(0));

  // A nonzero code turns the type into "error" and is written as a string.
  const rapidjson::Document failed = parseJson(makeApiMetaEvent("KEYRIX", 5, category, "").text);
  EXPECT_EQ(str(failed, "event.type"), "error");
  EXPECT_EQ(str(failed, "event.error_code"), "5");
  EXPECT_EQ(str(failed, "event.error_desc"), category.message(5));
}

TEST(MetaEvents, DiskWarningAndLifecycleEvents) {
  // The arguments land as error_type, error_code, count and value. Numbers are written as strings,
  // and the description is fixed to "disk".
  EXPECT_EQ(makeDiskWarningEvent("auth_events", "Expire", 120, 2048).text,
            R"({"event.workflow":"Telvor","event.subcategory":"SDK","event.type":"warn","event.subtype":"size",)"
            R"("event.error_code":"Expire","event.error_type":"auth_events","event.error_desc":"disk",)"
            R"("event.count":"120","event.value":"2048"})");

  DebugStatistics stats("own", kNone);
  stats.add("own", PipelineKind::meta, Item::event, Action::sent, Reason::success, 2);
  // The init event carries the config guid and the statistics' debug entity.
  EXPECT_EQ(makeLifecycleInitEvent(SourceType::host, "cfg-1", stats).text,
            R"({"event.workflow":"Lifecycle","event.subcategory":"Host","event.type":"success",)"
            R"("event.subtype":"init","entity.config":{"guid":"cfg-1"},"entity.debug":{"cache":{"own":)"
            R"({"namespace":"primary","meta":{"event":{"sent":{"success":2,"total":2}}}}}}})");
  const rapidjson::Document exitEvent = parseJson(makeLifecycleExitEvent(SourceType::component, "cfg-1", stats).text);
  EXPECT_EQ(str(exitEvent, "event.subcategory"), "Component");
  EXPECT_EQ(str(exitEvent, "event.subtype"), "exit");
  EXPECT_EQ(makeLifecycleEvent(SourceType::host, "warn", "decrypt", 3).text,
            R"({"event.workflow":"Lifecycle","event.subcategory":"Host","event.type":"warn",)"
            R"("event.subtype":"decrypt","event.count":"3"})");
}

TEST(MetaEvents, HeartbeatCarriesStatisticsAndSamplesAndEveryBuilderPassesTheBuiltInRules) {
  test::ScopedCapture capture;
  DebugStatistics stats("own", kNone);
  Sampler::Snapshot samples;
  samples.cpu.samples.push_back({0.5, 3600});
  const std::string heartbeat = makeHeartbeatEvent(stats, samples).text;
  const rapidjson::Document doc = parseJson(heartbeat);
  EXPECT_EQ(str(doc, "event.workflow"), "Telvor");
  EXPECT_EQ(str(doc, "event.subcategory"), "SDK");
  EXPECT_EQ(str(doc, "event.type"), "heartbeat");
  EXPECT_EQ(str(doc, "event.subtype"), "app");
  EXPECT_TRUE(doc["entity.debug"]["cache"]["own"].IsObject());
  // The CPU sample's first field becomes the first usage value.
  EXPECT_EQ(doc["entity.perf"]["cpu_sampling"]["usage"][0].GetDouble(), 0.5);

  test::ConfigFixture fixture;
  EventPreset preset(fixture.provider());
  for (const MetaEvent& event :
       {makeHeartbeatEvent(stats, samples), makeDiskWarningEvent("log", "Overflow", 1, 2),
        makeApiMetaEvent("KEYRIX", 19, telvorErrorCategory(), ""), makeLifecycleInitEvent(SourceType::host, "g", stats),
        makeLifecycleExitEvent(SourceType::component, "g", stats),
        makeLifecycleEvent(SourceType::component, "warn", "decrypt", 1)}) {
    // Copied because getEventPayload rewrites the text it is given.
    std::string data = event.text;
    // Not throwing means the preset's validation accepts this builder's output.
    EXPECT_NO_THROW(preset.getEventPayload(data, -1, "{}")) << event.text;
  }
}

}  // namespace
}  // namespace telvor
