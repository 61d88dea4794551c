#pragma once

namespace telvor {

// The version the SDK reports of itself, in its log and in every event.
inline constexpr const char* kSdkVersion = "1.41.0+20240103";

}  // namespace telvor
