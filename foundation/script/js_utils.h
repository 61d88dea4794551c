// Runs one function of a JavaScript text with string arguments in a fresh script context
// and hands back its string result; the result text doubles as the error report.
#pragma once

#include <JavaScriptCore/JSBase.h>

#include <string>
#include <vector>

namespace zuvu {
class Logger;
}

// Result texts of runScriptFunction when it fails.
namespace js_result {
constexpr const char* kContextCreateError = "JSGlobalContextCreateError";  // no context could be made
constexpr const char* kSyntaxError = "JSSyntaxError";                      // the script does not parse
constexpr const char* kEvaluateError = "JSEvaluateError|";                 // the script's top level threw
constexpr const char* kFunctionCallError = "JSFunctionCallError|";         // the call failed or gave no string
}  // namespace js_result

class JSUtils {
 public:
  JSUtils() = delete;

  // Evaluates script in a new context and calls functionName(arguments...). True when the
  // function returned a string, which is then in result; otherwise result holds one of
  // the js_result texts (with the exception text where there is one).
  static bool runScriptFunction(const std::string& script, const std::string& functionName,
                                const std::vector<std::string>& arguments, std::string& result,
                                zuvu::Logger* logger = nullptr);

  // Calls functionName through a wrapper that turns a throw into false; true only when the
  // call gave a string (value). exception is set when the wrapper itself failed. A name
  // that is not a plain identifier is refused, since it becomes part of script source.
  static bool callFunctionWithStringArgs(JSContextRef context, const std::string& functionName,
                                         const std::vector<std::string>& arguments, JSValueRef& value,
                                         JSValueRef& exception, zuvu::Logger* logger = nullptr);

  // The engine's string form of any value as UTF-8; "" when the conversion fails.
  static void valueToString(JSContextRef context, JSValueRef value, std::string& text);

  // The time a script may run per call before the engine stops it (default 10 s).
  static void setScriptTimeLimit(double seconds);
  static double scriptTimeLimit();
};
