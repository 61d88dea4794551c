/*
 * Converts web-workflow descriptors and their parts (abort action, window sizes, initial
 * authorization) to and from JSON. Parse and FromJson run the throwing Read and turn any
 * Json::Exception into a false `ok` and a null result. Read recurses into a "postAuthWorkflow"
 * object and then fills that chained descriptor's gaps from the outer one through CompleteFrom.
 * ToJson writes the members into a given value and recurses into the chained descriptor;
 * ToJsonString wraps it as text.
 */
#include "zyn/identity/workflow/WorkflowEntity.h"

#include <json/json.h>

#include <utility>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/JsonText.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kType[] = "type";
constexpr char kVersion[] = "version";
constexpr char kId[] = "id";
constexpr char kInstanceId[] = "instanceId";
constexpr char kEntryUrl[] = "entryUrl";
constexpr char kUnauthenticatedEntryUrl[] = "unauthenticatedEntryUrl";
constexpr char kInterceptUrl[] = "interceptUrl";
constexpr char kChainedWorkflow[] = "chainedWorkflow";
constexpr char kOnAbort[] = "onAbort";
constexpr char kInitialAuth[] = "initialAuth";
constexpr char kInitialContent[] = "initialContent";
constexpr char kMinDimensions[] = "minDimensions";
constexpr char kMaxDimensions[] = "maxDimensions";
constexpr char kInitialDimensions[] = "initialDimensions";
constexpr char kPostAuthWorkflow[] = "postAuthWorkflow";
constexpr char kExternalBrowserAuthWFUrl[] = "externalBrowserAuthWFUrl";
constexpr char kOriginalEntryUrl[] = "originalEntryUrl";
constexpr char kWidth[] = "width";
constexpr char kHeight[] = "height";
constexpr char kClientId[] = "clientId";
constexpr char kScope[] = "scope";
constexpr char kResponseType[] = "responseType";
constexpr char kTokenResponseType[] = "token";
constexpr char kAbortText[] = "ABORT";
constexpr char kContinueText[] = "CONTINUE";
constexpr char kRetryText[] = "RETRY";

// The inverse of ParseOnAbortAction for written JSON. Any value other than CONTINUE or RETRY, an
// out-of-range cast included, is written as ABORT, so reading it back gives ABORT.
const char* OnAbortText(WorkflowAbortAction action) {
  switch (action) {
    case WorkflowAbortAction::CONTINUE:
      return kContinueText;
    case WorkflowAbortAction::RETRY:
      return kRetryText;
    default:
      return kAbortText;
  }
}

// A dimension part from a member that is an object; a part that fails to read is left out.
std::unique_ptr<WorkflowDimensions> OptionalDimensions(const Json::Value& member) {
  // A null or non-object member yields no part rather than a 0x0 size, which is what FromJson
  // would make of null.
  if (!member.isObject()) return nullptr;
  // The flag is discarded: a failed read already returns null, and the caller treats that like an
  // absent part.
  bool ok = true;
  return WorkflowDimensions::FromJson(member, ok);
}

// A deep copy, so the chained descriptor owns its sizes while the outer one keeps its own
// unique_ptr.
std::unique_ptr<WorkflowDimensions> CopyOf(const std::unique_ptr<WorkflowDimensions>& part) {
  return part ? std::make_unique<WorkflowDimensions>(*part) : nullptr;
}

}  // namespace

// Case is ignored, so "retry" and "Retry" both give RETRY; "cancel" gives ABORT.
WorkflowAbortAction ParseOnAbortAction(const std::string& text) {
  if (EqualsIgnoreCase(text, kContinueText)) return WorkflowAbortAction::CONTINUE;
  if (EqualsIgnoreCase(text, kRetryText)) return WorkflowAbortAction::RETRY;
  return WorkflowAbortAction::ABORT;
}

bool WorkflowDimensions::ToJson(Json::Value& json) const {
  try {
    Json::Value object(Json::objectValue);
    object[kWidth] = width_;
    object[kHeight] = height_;
    // `json` is replaced only after both members are set, so an exception leaves it as it was.
    json = std::move(object);
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

std::unique_ptr<WorkflowDimensions> WorkflowDimensions::FromJson(const Json::Value& json, bool& ok) {
  ok = true;
  try {
    // asInt throws for a string, array or object, or for a number outside the int range such as
    // 3000000000. The catch turns that into ok=false.
    const int32_t width = json[kWidth].asInt();
    const int32_t height = json[kHeight].asInt();
    return std::make_unique<WorkflowDimensions>(width, height);
  } catch (const Json::Exception&) {
    ok = false;
    return nullptr;
  }
}

WorkflowInitialAuth::WorkflowInitialAuth(std::string clientId, std::string scope, std::string responseType)
    : clientId_(std::move(clientId)), scope_(std::move(scope)), responseType_(std::move(responseType)) {}

bool WorkflowInitialAuth::ToJsonString(std::string& out) const {
  try {
    Json::Value object(Json::objectValue);
    object[kClientId] = clientId_;
    object[kScope] = scope_;
    // This mirrors FromJson's default for an absent member: ("c", "s", "") is written with
    // responseType "token".
    object[kResponseType] = responseType_.empty() ? kTokenResponseType : responseType_;
    // `out` is assigned only after the whole text is written, so a failure leaves it untouched.
    out = WriteJsonText(object);
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

std::unique_ptr<WorkflowInitialAuth> WorkflowInitialAuth::FromJson(const Json::Value& json, bool& ok) {
  try {
    std::string clientId = json[kClientId].asString();
    std::string scope = json[kScope].asString();
    // isMember separates absent from present-but-empty. An explicit "" stays empty here and only
    // becomes "token" when written.
    std::string responseType = json.isMember(kResponseType) ? json[kResponseType].asString() : kTokenResponseType;
    return std::make_unique<WorkflowInitialAuth>(std::move(clientId), std::move(scope), std::move(responseType));
  } catch (const Json::Exception&) {
    ok = false;
    return nullptr;
  }
}

// externalBrowserAuthWFUrl_ and originalEntryUrl_ are not parameters. They start empty and are set
// through the setters or by Read.
WorkflowEntity::WorkflowEntity(std::string type, std::string version, std::string instanceId, std::string id,
                               std::string entryUrl, std::string unauthenticatedEntryUrl, std::string interceptUrl,
                               bool chainedWorkflow, WorkflowAbortAction onAbort,
                               std::unique_ptr<WorkflowInitialAuth> initialAuth, std::string initialContent,
                               std::unique_ptr<WorkflowDimensions> minDimensions,
                               std::unique_ptr<WorkflowDimensions> maxDimensions,
                               std::unique_ptr<WorkflowDimensions> initialDimensions,
                               std::shared_ptr<WorkflowEntity> postAuthWorkflow)
    : type_(std::move(type)),
      id_(std::move(id)),
      instanceId_(std::move(instanceId)),
      version_(std::move(version)),
      entryUrl_(std::move(entryUrl)),
      unauthenticatedEntryUrl_(std::move(unauthenticatedEntryUrl)),
      interceptUrl_(std::move(interceptUrl)),
      chainedWorkflow_(chainedWorkflow),
      onAbort_(onAbort),
      initialAuth_(std::move(initialAuth)),
      initialContent_(std::move(initialContent)),
      minDimensions_(std::move(minDimensions)),
      maxDimensions_(std::move(maxDimensions)),
      initialDimensions_(std::move(initialDimensions)),
      postAuthWorkflow_(std::move(postAuthWorkflow)) {}

// For example, an entry URL with clientId "c" and an empty scope gives false, as does a full
// authorization with an empty entry URL.
bool WorkflowEntity::HasInitialAuth() const {
  return !entryUrl_.empty() && initialAuth_ && !initialAuth_->GetClientId().empty() &&
         !initialAuth_->GetScope().empty();
}

// Members are assigned into the given value, so keys already in it that this method does not write
// are kept.
bool WorkflowEntity::ToJson(Json::Value& json) const {
  try {
    json[kType] = type_;
    json[kId] = id_;
    json[kInstanceId] = instanceId_;
    json[kVersion] = version_;
    json[kEntryUrl] = entryUrl_;
    json[kInterceptUrl] = interceptUrl_;
    json[kChainedWorkflow] = chainedWorkflow_;
    json[kOnAbort] = OnAbortText(onAbort_);
    json[kExternalBrowserAuthWFUrl] = externalBrowserAuthWFUrl_;
    json[kOriginalEntryUrl] = originalEntryUrl_;
    // A string, not an object: the host hands it on as it is, and reading skips it.
    std::string authText;
    // When the part fails to write, the key is left out and the descriptor write still succeeds.
    if (initialAuth_ && initialAuth_->ToJsonString(authText)) json[kInitialAuth] = authText;
    const auto writeDimensions = [&json](const char* key, const WorkflowDimensions& part) {
      Json::Value object;
      // The isObject check keeps a part whose write failed from adding anything.
      if (part.ToJson(object) && object.isObject()) json[key] = object;
    };
    if (minDimensions_) writeDimensions(kMinDimensions, *minDimensions_);
    if (maxDimensions_) writeDimensions(kMaxDimensions, *maxDimensions_);
    if (initialDimensions_) {
      writeDimensions(kInitialDimensions, *initialDimensions_);
    } else {
      // Absent initial dimensions are written as an explicit null, unlike min/max, which are
      // omitted.
      json[kInitialDimensions] = Json::Value();
    }
    json[kInitialContent] = initialContent_.empty() ? Json::Value() : Json::Value(initialContent_);
    if (postAuthWorkflow_) {
      Json::Value chained;
      // A chained descriptor whose write fails drops only this key; the outer result stays true.
      if (postAuthWorkflow_->ToJson(chained) && chained.isObject()) json[kPostAuthWorkflow] = chained;
    }
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

bool WorkflowEntity::ToJsonString(std::string& out) const {
  Json::Value root;
  if (!ToJson(root)) return false;
  try {
    out = WriteJsonText(root);
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

// Throws Json::Exception when a member has an unconvertible type, such as "id": {}. Callers go
// through FromJson, which catches it.
std::unique_ptr<WorkflowEntity> WorkflowEntity::Read(const Json::Value& json) {
  // On a const value, json[key] gives null for an absent key or a null root. Null reads as an
  // empty string, so absent texts become empty.
  const auto text = [&json](const char* key) { return json[key].asString(); };
  std::string type = text(kType);
  std::string id = text(kId);
  std::string instanceId = text(kInstanceId);
  std::string version = text(kVersion);
  std::string entryUrl = text(kEntryUrl);
  std::string unauthenticatedEntryUrl = text(kUnauthenticatedEntryUrl);
  std::string interceptUrl = text(kInterceptUrl);
  std::string externalBrowserAuthWFUrl = text(kExternalBrowserAuthWFUrl);
  std::string originalEntryUrl = text(kOriginalEntryUrl);
  // An absent member reads as null, which asBool turns into false.
  const bool chainedWorkflow = json[kChainedWorkflow].asBool();
  const WorkflowAbortAction onAbort =
      json.isMember(kOnAbort) ? ParseOnAbortAction(json[kOnAbort].asString()) : WorkflowAbortAction::ABORT;

  std::unique_ptr<WorkflowInitialAuth> initialAuth;
  // Only an object is read. A failed part is dropped silently: partOk is ignored and initialAuth
  // stays null.
  if (json[kInitialAuth].isObject()) {
    bool partOk = true;
    initialAuth = WorkflowInitialAuth::FromJson(Json::Value(json[kInitialAuth]), partOk);
  }
  std::string initialContent = text(kInitialContent);

  // The chained descriptor is attached after construction, because completing it needs the outer
  // entity built first.
  auto entity = std::make_unique<WorkflowEntity>(
      std::move(type), std::move(version), std::move(instanceId), std::move(id), std::move(entryUrl),
      std::move(unauthenticatedEntryUrl), std::move(interceptUrl), chainedWorkflow, onAbort, std::move(initialAuth),
      std::move(initialContent), OptionalDimensions(json[kMinDimensions]), OptionalDimensions(json[kMaxDimensions]),
      OptionalDimensions(json[kInitialDimensions]), nullptr);

  const Json::Value& chainedJson = json[kPostAuthWorkflow];
  if (chainedJson.isObject()) {
    // A chained object that fails to read throws out of here: the whole read fails rather than
    // completing a descriptor that does not exist.
    std::shared_ptr<WorkflowEntity> chained = Read(chainedJson);
    // Only the key's presence counts: an explicit "ABORT" in the chained object is kept over an
    // outer CONTINUE.
    chained->CompleteFrom(*entity, chainedJson.isMember(kOnAbort));
    entity->postAuthWorkflow_ = std::move(chained);
  }
  // Set here because the constructor has no parameters for these two.
  entity->externalBrowserAuthWFUrl_ = std::move(externalBrowserAuthWFUrl);
  entity->originalEntryUrl_ = std::move(originalEntryUrl);
  return entity;
}

// The entry URLs, initial authorization and initial content are never taken from outer. For
// example, outer type "A" id "x" with chained type "" id "y" gives the chained descriptor type "A"
// and id "y".
void WorkflowEntity::CompleteFrom(const WorkflowEntity& outer, bool hasOwnOnAbort) {
  for (auto [own, theirs] : {std::pair{&interceptUrl_, &outer.interceptUrl_}, std::pair{&type_, &outer.type_},
                             std::pair{&id_, &outer.id_}, std::pair{&instanceId_, &outer.instanceId_},
                             std::pair{&version_, &outer.version_}}) {
    if (own->empty()) *own = *theirs;
  }
  // The outer window sizes win even over the chained workflow's own.
  if (outer.initialDimensions_) initialDimensions_ = CopyOf(outer.initialDimensions_);
  if (outer.minDimensions_) minDimensions_ = CopyOf(outer.minDimensions_);
  if (outer.maxDimensions_) maxDimensions_ = CopyOf(outer.maxDimensions_);
  // Without its own "onAbort" key, the chained descriptor has read ABORT, which is replaced here
  // by the outer action.
  if (!hasOwnOnAbort) onAbort_ = outer.onAbort_;
}

// `ok` is set true on entry and cleared only by the catch. An exception anywhere in the recursive
// read discards the whole result.
std::unique_ptr<WorkflowEntity> WorkflowEntity::FromJson(const Json::Value& json, bool& ok) {
  ok = true;
  try {
    return Read(json);
  } catch (const Json::Exception&) {
    ok = false;
    return nullptr;
  }
}

std::unique_ptr<WorkflowEntity> WorkflowEntity::Parse(const std::string& text, bool& ok) {
  ok = true;
  Json::Value root;
  // Unparsable text stops here, before any descriptor is read.
  if (!ParseJsonText(text, root)) {
    ok = false;
    return nullptr;
  }
  // FromJson sets `ok` again, so only a read failure clears it.
  return FromJson(root, ok);
}

}  // namespace orvix::zyn::internal
