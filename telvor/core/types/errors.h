// The SDK's error codes and their categories. Codes travel inside as std::error_code values
// of the named categories; the message of a code is its name, any other value gives
// "Unrecognized error code: " and the number.
#pragma once

#include <cstdint>
#include <system_error>

// Result codes of the SDK's function interface ("telvor_error" inside).
enum class telvor_error : int32_t {
  none = 0,
  unknown = 1,
  invalid_json = 2,
  invalid_event_format = 3,
  invalid_argument = 4,
  keyrix_unauthorized = 5,
  disk_full = 6,
  http_callback_not_set = 7,
  http_session_creation_failed = 8,
  http_session_request_failed = 9,
  iaas_file_not_found_or_not_readable = 10,
  iaas_file_empty = 11,
  iaas_file_invalid_format = 12,
  iaas_no_rule_matched = 13,
  ingest_instance_not_found = 14,
  event_too_big = 15,
  cache_lock_error = 16,
  timeout = 17,
  precondition_failed = 18,
  keyrix_error = 19,
  quor_bad_request = 20,
  quor_error = 21,
  opt_out = 22,
  precondition_failed_retry_later = 23,
  not_implemeted = 24,
  auth_optin = 25,
  auth_optout = 26,
  auth_unknown = 27,
  out_of_memory = 28,  // an allocation failed; has no message of its own
};

// Transfer-layer codes ("telvor_http_error").
enum class telvor_http_error : int32_t {
  none = 0,
  unknown = 1,
  invalid_input = 2,
  cancel_ignored = 3,
  cancelled = 4,
  retriable = 5,
  non_retriable = 6,
  offline = 7,
};

namespace telvor {

namespace fq {
// File-backed queue codes ("fq_error").
enum class fq_error : int32_t {
  none = 0,
  file_open_failed = 1,
  file_limit_exceeded = 2,
  file_corrupt = 3,
};
}  // namespace fq

class TelvorErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class TelvorHttpErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class FQErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const std::error_category& telvorErrorCategory();
const std::error_category& telvorHttpErrorCategory();

namespace fq {
const std::error_category& fqErrorCategory();
inline std::error_code make_error_code(fq_error e) { return {static_cast<int>(e), fqErrorCategory()}; }
}  // namespace fq

namespace http {
// The category is "http_error" and 400 <= value <= 599.
bool isErrorStatus(const std::error_code& ec);
// The category is "http_error" and value >= 500.
bool isServerError(const std::error_code& ec);
// The category is "http_error" and value == 403.
bool isForbidden(const std::error_code& ec);
}  // namespace http

}  // namespace telvor

inline std::error_code make_error_code(telvor_error e) {
  return {static_cast<int>(e), telvor::telvorErrorCategory()};
}
inline std::error_code make_error_code(telvor_http_error e) {
  return {static_cast<int>(e), telvor::telvorHttpErrorCategory()};
}

template <>
struct std::is_error_code_enum<telvor_error> : std::true_type {};
template <>
struct std::is_error_code_enum<telvor_http_error> : std::true_type {};
template <>
struct std::is_error_code_enum<telvor::fq::fq_error> : std::true_type {};
