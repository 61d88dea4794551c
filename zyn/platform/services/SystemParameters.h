// System parameters that platform code records for the SDK's diagnostics (whether the machine is
// virtual, its hypervisor's name): named flags and texts with the component that reported them,
// kept in the process-wide context store. Any thread may call these.
#pragma once

#include <optional>
#include <string>

namespace orvix::zyn {

void SetSystemParameterFlag(const std::string& name, bool value, const std::string& source);
void SetSystemParameterText(const std::string& name, const std::string& value, const std::string& source);

// The recorded value, or none when the name was never recorded.
std::optional<bool> GetSystemParameterFlag(const std::string& name);
std::optional<std::string> GetSystemParameterText(const std::string& name);
// The recorded value, or `fallback` when the name was never recorded.
bool GetSystemParameterFlag(const std::string& name, bool fallback);
std::string GetSystemParameterText(const std::string& name, const std::string& fallback);
// Forgets every recorded parameter (an SDK reset).
void ClearSystemParameters();

}  // namespace orvix::zyn
