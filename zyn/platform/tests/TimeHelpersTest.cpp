/*
 * Checks the time helpers under a fake wall clock and a set time zone. It covers the local
 * timestamp text, the millisecond clock with a floor, seconds-to-millis parsing up to the int64
 * limit, and a process-wide session id that threads share and a reset renews. The clock and TZ are
 * set through scope objects, so other tests see the real ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "compat/platform/clock.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

using test::FixedWallClock;
using test::ScopedTimeZone;
using test::UtcInstant;

TEST(TimeHelpersTest, LocalTimestampInAZoneEastOfUtc) {
  // POSIX TZ signs are inverted, so "UTC-1" is one hour ahead: 04:06:07 UTC prints as
  // 05:06:07+0100. Milliseconds are zero-padded to three digits, so 89 gives 089 and 5 gives 005.
  ScopedTimeZone zone("UTC-1");  // POSIX sign: one hour east
  FixedWallClock at(UtcInstant(2026, 3, 4, 4, 6, 7, 89));
  compat::ScopedClock scoped(&at);
  EXPECT_EQ(FormatLocalTimestamp(), "2026-03-04T05:06:07.089+0100");

  FixedWallClock early(UtcInstant(2026, 3, 4, 4, 6, 7, 5));
  compat::setClock(&early);
  EXPECT_EQ(FormatLocalTimestamp(), "2026-03-04T05:06:07.005+0100");
}

TEST(TimeHelpersTest, CurrentTimeHonoursTheFloor) {
  const auto instant = UtcInstant(2026, 1, 1, 0, 0, 0, 0);
  FixedWallClock at(instant);
  compat::ScopedClock scoped(&at);
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count());
  EXPECT_EQ(GetCurrentTimeMs(0), now);
  // The argument is a floor: 0 gives the clock's value, and a floor 5000 ms ahead of the clock
  // wins.
  EXPECT_EQ(GetCurrentTimeMs(now + 5000), now + 5000);
}

TEST(TimeHelpersTest, SecondsToMillis) {
  const struct {
    const char* text;
    bool ok;
    int64_t millis;
  } cases[] = {
      {"42", true, 42000},
      {"  12abc", true, 12000},
      {"-5", true, -5000},
      {"9223372036854775", true, 9223372036854775000},
      {"abc", false, 0},
      {"", false, 0},
      {"9223372036854776", false, 0},       // times 1000 leaves 64 bits
      {"-9223372036854776", false, 0},
      {"99999999999999999999", false, 0},   // does not even fit as seconds
  };
  // Leading spaces and trailing text are accepted. 9223372036854775 s is the largest whole-seconds
  // value whose millis fit int64; one more overflows. A failure leaves the output at its preset
  // 77.
  for (const auto& c : cases) {
    int64_t millis = 77;
    EXPECT_EQ(ParseSecondsToMillis(c.text, millis), c.ok) << c.text;
    EXPECT_EQ(millis, c.ok ? c.millis : 77) << c.text;
  }
}

TEST(SessionIdTest, MadeOnceSharedAndRenewedOnReset) {
  ResetSessionId();
  std::string first;
  std::string second;
  // Two threads race the first call and must end with the same id.
  std::thread a([&] { first = GetSessionId(); });
  std::thread b([&] { second = GetSessionId(); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(GetSessionId(), first);
  EXPECT_EQ(SessionIdLockedRead(first), first);

  // The layout is a 36-character UUID, a dot, then a decimal millisecond count. The count after a
  // reset must not be smaller.
  const size_t dot = first.rfind('.');
  ASSERT_EQ(dot, 36u);
  EXPECT_EQ(first[8], '-');
  const std::string millis = first.substr(dot + 1);
  ASSERT_FALSE(millis.empty());
  EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos);

  EXPECT_TRUE(ResetSessionId());
  const std::string renewed = GetSessionId();
  EXPECT_NE(renewed, first);
  EXPECT_GE(std::stoull(renewed.substr(renewed.rfind('.') + 1)), std::stoull(millis));
}

}  // namespace
}  // namespace orvix::zyn
