/*
 * Runs a named function from a script text in a fresh JavaScriptCore global context and turns its
 * string result, or the failure, into text. runScriptFunction owns the context, applies the shared
 * time limit to the context's group, checks syntax, and evaluates the script so its top-level
 * definitions exist. It then hands over to callFunctionWithStringArgs, which wraps the target name
 * in a function that catches throws, passes each argument as a protected string value and accepts
 * only a string result. valueToString turns exceptions and results into UTF-8 for both methods.
 */
#include "foundation/script/js_utils.h"

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <memory>

#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/strings/string_utils.h"

// The engine's watchdog is exported by the library but declared only in a private header.
extern "C" {
// Signature of the engine's stop query; runScriptFunction passes no callback.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
}

namespace {

constexpr const char* kModule = "JSUtils";
constexpr const char* kArgumentPrefix = "oluArg";

// Seconds given to each new context's group. It is atomic, so setScriptTimeLimit may run on
// another thread; a change reaches only contexts created after it.
std::atomic<double> gTimeLimitSeconds{10.0};

// Owns a global context.
struct ContextDeleter {
  // Lets runScriptFunction return early from any step without keeping the context.
  void operator()(OpaqueJSContext* context) const { JSGlobalContextRelease(context); }
};
using GlobalContext = std::unique_ptr<OpaqueJSContext, ContextDeleter>;

// Owns a script string.
struct StringDeleter {
  void operator()(OpaqueJSString* s) const { JSStringRelease(s); }
};
using ScriptString = std::unique_ptr<OpaqueJSString, StringDeleter>;

// Keeps script values alive while only the heap (not the stack the collector scans) holds them.
class ProtectedValues {
 public:
  explicit ProtectedValues(JSContextRef context) : context_(context) {}
  ~ProtectedValues() {
    for (JSValueRef v : values_) JSValueUnprotect(context_, v);
  }
  ProtectedValues(const ProtectedValues&) = delete;
  ProtectedValues& operator=(const ProtectedValues&) = delete;
  void add(JSValueRef v) {
    JSValueProtect(context_, v);
    values_.push_back(v);
  }
  const std::vector<JSValueRef>& values() const { return values_; }

 private:
  JSContextRef context_;
  std::vector<JSValueRef> values_;
};

ScriptString makeString(const std::string& text) { return ScriptString(JSStringCreateWithUTF8CString(text.c_str())); }

// Letters, digits, "_" and "$", not starting with a digit.
bool isIdentifier(const std::string& name) {
  // "$fn" and "_a1" pass; "1a", "a.b", "f()" and "" fail, so no member access, call or operator
  // can reach the wrapper source.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

// A GUID from createGUID becomes 32 hex digits here, usable inside a function name.
std::string withoutGuidPunctuation(const std::string& guid) {
  std::string out;
  for (char c : guid)
    if (c != '{' && c != '}' && c != '-') out += c;
  return out;
}

}  // namespace

void JSUtils::setScriptTimeLimit(double seconds) { gTimeLimitSeconds = seconds; }

double JSUtils::scriptTimeLimit() { return gTimeLimitSeconds; }

void JSUtils::valueToString(JSContextRef context, JSValueRef value, std::string& text) {
  text.clear();
  if (!context || !value) return;
  // A null context or value, or a conversion that throws (its exception is dropped), leaves text
  // empty.
  ScriptString s(JSValueToStringCopy(context, value, nullptr));
  if (!s) return;
  // The maximum size counts the terminating NUL, so the buffer holds the whole conversion.
  size_t size = JSStringGetMaximumUTF8CStringSize(s.get());
  std::string buffer(size, '\0');
  JSStringGetUTF8CString(s.get(), buffer.data(), size);
  // Assigning from c_str() trims the unused tail of the buffer, and also stops at a NUL inside the
  // script string.
  text.assign(buffer.c_str());
}

bool JSUtils::callFunctionWithStringArgs(JSContextRef context, const std::string& functionName,
                                         const std::vector<std::string>& arguments, JSValueRef& value,
                                         JSValueRef& exception, zuvu::Logger* logger) {
  // value starts as an empty script string, so the caller holds a string value on every failure
  // path.
  ScriptString empty = makeString("");
  value = JSValueMakeString(context, empty.get());
  exception = nullptr;

  // The name is pasted into the wrapper's source; anything but an identifier could run code.
  if (!isIdentifier(functionName)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "JS Error: Function name is not an identifier.");
    return false;
  }

  std::vector<ScriptString> names;
  std::vector<JSStringRef> nameRefs;
  ProtectedValues values(context);
  std::string joined;
  // For two arguments this gives the parameter list "oluArg0,oluArg1", one ScriptString in names
  // behind each nameRefs pointer, and one protected string value per argument in the same order.
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = kArgumentPrefix + std::to_string(i);
    joined += (i ? "," : "") + name;
    names.push_back(makeString(name));
    nameRefs.push_back(names.back().get());
    ScriptString arg = makeString(arguments[i]);
    values.add(JSValueMakeString(context, arg.get()));
  }
  // For functionName "f" with two arguments the body is: try { return f(oluArg0,oluArg1); } catch
  // (e) { return false;} — the string test below rejects the false that a throw produces.
  ScriptString body = makeString("try { return " + functionName + "(" + joined + "); } catch (e) { return false;}");

  std::string guid;
  StringUtils::createGUID(guid);
  // The GUID suffix gives each wrapper a distinct name, e.g. "f" followed by 32 hex digits.
  ScriptString wrapperName = makeString(functionName + withoutGuidPunctuation(guid));

  JSValueRef thrown = nullptr;
  JSObjectRef wrapper = JSObjectMakeFunction(context, wrapperName.get(), static_cast<unsigned>(nameRefs.size()),
                                             nameRefs.data(), body.get(), nullptr, 1, &thrown);
  if (thrown || !wrapper) {
    exception = thrown;
    std::string text;
    valueToString(context, thrown, text);
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Failed in JSObjectMakeFunction.Exception: %s while creating the wrapper function.", text.c_str());
    return false;
  }

  thrown = nullptr;
  JSValueRef returned =
      JSObjectCallAsFunction(context, wrapper, nullptr, values.values().size(),
                             values.values().empty() ? nullptr : values.values().data(), &thrown);
  if (thrown) {
    exception = thrown;
    std::string text;
    valueToString(context, thrown, text);
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Failed in JSObjectCallAsFunction.Exception: %s while calling the wrapper function.", text.c_str());
    value = JSValueMakeString(context, empty.get());
    return false;
  }
  if (!returned) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Return value of JScript is NULL.");
    value = JSValueMakeString(context, empty.get());
    return false;
  }
  // Any non-string result fails here, including the false the wrapper returns after a throw.
  if (!JSValueIsString(context, returned)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Return value of JScript is not a string or an exception occured in JSScript passed for execution.");
    value = JSValueMakeString(context, empty.get());
    return false;
  }
  value = returned;
  return true;
}

bool JSUtils::runScriptFunction(const std::string& script, const std::string& functionName,
                                const std::vector<std::string>& arguments, std::string& result, zuvu::Logger* logger) {
  result.clear();
  GlobalContext context(JSGlobalContextCreate(nullptr));
  if (!context) {
    result = js_result::kContextCreateError;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "Failed in JSGlobalContextCreate.");
    return false;
  }
  // Each context has a group of its own, so the limit holds for this call only.
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context.get()), gTimeLimitSeconds, nullptr, nullptr);

  ScriptString source = makeString(script);
  JSValueRef exception = nullptr;
  // Checking syntax first keeps a parse error (kSyntaxError, then "|" and the exception text)
  // apart from a top-level throw (kEvaluateError followed by the text).
  if (!JSCheckScriptSyntax(context.get(), source.get(), nullptr, 1, &exception)) {
    result = js_result::kSyntaxError;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "JS Error: Incorrect Syntax.");
    if (exception) {
      std::string text;
      valueToString(context.get(), exception, text);
      result += "|" + text;
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "JS Error: Incorrect Syntax Exception: %s ", text.c_str());
    }
    return false;
  }

  exception = nullptr;
  // Evaluation runs the top level, which defines functionName for the call below; the evaluation's
  // own result is not used.
  JSEvaluateScript(context.get(), source.get(), nullptr, nullptr, 1, &exception);
  if (exception) {
    std::string text;
    valueToString(context.get(), exception, text);
    result = js_result::kEvaluateError + text;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "JS Error: Exception: %s while evaluating the script: %s",
                  text.c_str(), script.c_str());
    return false;
  }

  JSValueRef value = nullptr;
  exception = nullptr;
  // On success result becomes the function's string. Otherwise it is kFunctionCallError, with the
  // exception text added only when the wrapper itself failed; a function that threw or returned a
  // number leaves plain "JSFunctionCallError|".
  if (callFunctionWithStringArgs(context.get(), functionName, arguments, value, exception, logger)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, "Executed JS Function successfully.");
    valueToString(context.get(), value, result);
    return true;
  }
  result = js_result::kFunctionCallError;
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR,
                "JS Error: Failed in function execution. Either the return value is non-string or function threw an "
                "exception.");
  if (exception) {
    std::string text;
    valueToString(context.get(), exception, text);
    result += text;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "JS Error: Exception: %s while executing function: %s",
                  text.c_str(), functionName.c_str());
  }
  return false;
}
