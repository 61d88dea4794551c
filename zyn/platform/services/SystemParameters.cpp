/*
 * Wraps the context manager's named parameter store in setters and getters for flags and texts.
 * Each record carries both a flag and a text, so setting one kind stores false or an empty text in
 * the other. Getters return none for a name never set, and the fallback overloads turn that into
 * the caller's default.
 */
#include "zyn/platform/services/SystemParameters.h"

#include "zyn/platform/services/ZynContextManager.h"

namespace orvix::zyn {

void SetSystemParameterFlag(const std::string& name, bool value, const std::string& source) {
  ZynContextManager::GetInstance()->SetSystemParameter(name, {value, 0, "", source});
}

void SetSystemParameterText(const std::string& name, const std::string& value, const std::string& source) {
  ZynContextManager::GetInstance()->SetSystemParameter(name, {false, 0, value, source});
}

std::optional<bool> GetSystemParameterFlag(const std::string& name) {
  SystemParameter parameter;
  // The store ignores empty names on set and reports them missing on get, so an empty name always
  // reads as none.
  if (!ZynContextManager::GetInstance()->GetSystemParameter(name, parameter)) return std::nullopt;
  // A name recorded with a text reads back as flag false, not as none.
  return parameter.flag;
}

std::optional<std::string> GetSystemParameterText(const std::string& name) {
  SystemParameter parameter;
  if (!ZynContextManager::GetInstance()->GetSystemParameter(name, parameter)) return std::nullopt;
  return parameter.text;
}

bool GetSystemParameterFlag(const std::string& name, bool fallback) {
  return GetSystemParameterFlag(name).value_or(fallback);
}

std::string GetSystemParameterText(const std::string& name, const std::string& fallback) {
  return GetSystemParameterText(name).value_or(fallback);
}

void ClearSystemParameters() { ZynContextManager::GetInstance()->ClearSystemParameters(); }

}  // namespace orvix::zyn
