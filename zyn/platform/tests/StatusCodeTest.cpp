/*
 * Checks the ZynStatusCode category through std::error_code. Each listed value's message must
 * match character for character, spelling included. Values not in the table, between listed
 * numbers, negative or past the range, must read "Unhandled Error". The second test shows that
 * codes compare by category as well as by value.
 */
#include <gtest/gtest.h>

#include "zyn/platform/config/ZynStatusCode.h"

namespace orvix::zyn {
namespace {

TEST(ZynStatusCodeTest, TextsAreExactAndUnlistedValuesAreUnhandled) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {503, "Generic Failure"},
      {248, "Cannot fetch with ZYNU nottified token temporarily"},
      {322, "KEYRIX Error : Unknown error occured at KEYRIX end"},
      {328, "KEYRIX Error: The user has multiple Entitlement Only accounts that cannot be resolved automatically"},
      {256, "KEYRIX Error : Failed to fetch OTAC External & Internal URL for Authentication"},
      {408, "Profile Signout"},
      {207, "Failed To Fetch Cached ZYN Profile"},
      {13, "Unhandled Error"},
      {14, "Unhandled Error"},
      {110, "Unhandled Error"},
      {247, "Unhandled Error"},
      {252, "Unhandled Error"},
      {324, "Unhandled Error"},
      {325, "Unhandled Error"},
      {400, "Unhandled Error"},
      {409, "Unhandled Error"},
      {505, "Unhandled Error"},
      {-1, "Unhandled Error"},
      {1000, "Unhandled Error"},
  };
  // Each case converts through make_error_code, so both the value kept and the category's message
  // text are checked.
  for (const auto& c : cases) {
    const std::error_code status = make_error_code(static_cast<ZynStatusCode>(c.value));
    EXPECT_EQ(status.value(), c.value);
    EXPECT_EQ(status.message(), c.text) << c.value;
  }
  EXPECT_STREQ(ZynStatusCategory().name(), "ZynStatusCode");
}

TEST(ZynStatusCodeTest, ComparesByCategoryAndValue) {
  const std::error_code network = ZynStatusCode::NetworkError;  // the enum converts implicitly
  EXPECT_EQ(network, make_error_code(ZynStatusCode::NetworkError));
  EXPECT_EQ(network.value(), 102);
  EXPECT_EQ(&network.category(), &ZynStatusCategory());

  const std::error_code success = make_error_code(ZynStatusCode::Success);
  // Success has value 0 but its own category. It therefore differs from generic 0 and from a
  // default error_code, which is 0 in the system category.
  EXPECT_NE(success, std::error_code(0, std::generic_category()));
  EXPECT_NE(success, std::error_code());
  EXPECT_NE(make_error_code(ZynStatusCode::ProfileSignin), make_error_code(ZynStatusCode::ProfileSignout));
}

}  // namespace
}  // namespace orvix::zyn
