#include "zyn/identity/workflow/WorkflowCodeUtils.h"

#include <json/json.h>

#include <string_view>
#include <utility>

#include "zyn/platform/encoding/JsonText.h"

namespace orvix::zyncontroller {
namespace {

constexpr int kAnswerRead = 0;
constexpr int kAnswerFailed = 1;

// The text members and the field each fills.
constexpr std::pair<std::string_view, std::string WorkflowResponseInfo::*> kTextMembers[] = {
    {"type", &WorkflowResponseInfo::type},
    {"id", &WorkflowResponseInfo::id},
    {"entryUrl", &WorkflowResponseInfo::entryUrl},
    {"interceptUrl", &WorkflowResponseInfo::interceptUrl},
    {"instanceId", &WorkflowResponseInfo::instanceId},
    {"version", &WorkflowResponseInfo::version},
};
constexpr char kVersion[] = "version";
constexpr char kChainedWorkflow[] = "chainedWorkflow";
constexpr char kError[] = "error";

// Integers the JSON library would hold as 32-bit ones; larger ones and reals are not versions.
bool IsPlainInteger(const Json::Value& value) {
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}

}  // namespace

int WorkflowCodeUtils::ParseWorkflowResponse(WorkflowResponseInfo& info, const std::string& answer) const {
  if (answer.empty()) return kAnswerFailed;
  Json::Value root;
  if (!zyn::ParseJsonText(answer, root)) return kAnswerFailed;
  if (root.size() == 0) return kAnswerFailed;
  // Only an object has member names; an array with elements would make the library throw.
  if (!root.isObject()) return kAnswerFailed;

  int status = kAnswerRead;
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    if (value.isBool()) {
      if (name == kChainedWorkflow) info.chainedWorkflow = value.asBool();
    } else if (IsPlainInteger(value)) {
      if (name == kVersion) info.version = std::to_string(value.asInt());
    } else if (value.isString()) {
      const std::string text = value.asString();
      if (name == kError) {
        if (!text.empty()) status = kAnswerFailed;
        continue;
      }
      for (const auto& [member, field] : kTextMembers) {
        if (name == member) info.*field = text;
      }
    }
  }
  return status;
}

}  // namespace orvix::zyncontroller
