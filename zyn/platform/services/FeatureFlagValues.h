// The SDK's feature-flag values as lower layers read them. The flag manager lives in the identity
// library above storage, which installs its reader here when it comes up; until then every flag
// is unknown and callers get their default.
#pragma once

#include <functional>
#include <string>

namespace orvix::zyn {

// Which flags a query reads.
enum FeatureFlagSnapshot : int { kCurrentFlags = 0, kStartupFlags = 1 };

using FeatureFlagValueReader = std::function<bool(const std::string& name, const std::string& defaultValue,
                                                  std::string& value, int snapshot)>;

// Replaces the reader (empty: none). Returns the previous one.
FeatureFlagValueReader SetFeatureFlagValueReader(FeatureFlagValueReader reader);

// True, with the flag's value text in `value`, when the flag is known; otherwise `value` becomes
// `defaultValue` and the result is false.
bool GetFeatureFlagValue(const std::string& name, const std::string& defaultValue, std::string& value,
                         int snapshot = kCurrentFlags);
// True when the flag is known and its value text is exactly "true" (no other spelling counts).
bool IsFeatureFlagEnabled(const std::string& name, int snapshot = kCurrentFlags);

// Reloads the flags from their files when another application fetched new ones; the flag manager
// installs it when it comes up (empty: none). Returns the previous one.
using FeatureFlagReloader = std::function<void()>;
FeatureFlagReloader SetFeatureFlagReloader(FeatureFlagReloader reloader);

// Runs the installed reloader; false when there is none (nothing to reload then).
bool ReloadFeatureFlagsFromFiles();

}  // namespace orvix::zyn
