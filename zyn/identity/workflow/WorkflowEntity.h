// The descriptor of a web workflow: the identity service's page sequence that the application
// shows in a browser window until the browser reaches the intercept URL. It travels as JSON
// between the SDK, the service's answers and the application hosting the window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}

namespace orvix::zyn::internal {

// What happens when the user aborts a workflow; "onAbort" in JSON.
enum class WorkflowAbortAction : int32_t {
  ABORT = 0,
  CONTINUE = 1,
  RETRY = 2,
};

// CONTINUE and RETRY in any letter case; every other text, the empty one included, is ABORT.
WorkflowAbortAction ParseOnAbortAction(const std::string& text);

// A window size.
class WorkflowDimensions {
 public:
  WorkflowDimensions(int32_t width, int32_t height) : width_(width), height_(height) {}

  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }

  // Replaces `json` by {"width", "height"}; false when the JSON library fails.
  bool ToJson(Json::Value& json) const;

  // From an object or null (absent members read 0). Sets `ok` true first; a member that is not a
  // number in the int range, or another kind of value, gives false and no result.
  static std::unique_ptr<WorkflowDimensions> FromJson(const Json::Value& json, bool& ok);

 private:
  int32_t width_;
  int32_t height_;
};

// The authorization request that opens a workflow which must start signed in.
class WorkflowInitialAuth {
 public:
  WorkflowInitialAuth(std::string clientId, std::string scope, std::string responseType);

  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetScope() const { return scope_; }

  // The part as JSON text (stream writer defaults); an empty response type is written as "token".
  // False, `out` untouched, when the JSON library fails.
  bool ToJsonString(std::string& out) const;

  // From an object: texts empty when absent, the response type "token" when absent. A member that
  // cannot be read as text gives false in `ok` and no result; success leaves `ok` alone.
  static std::unique_ptr<WorkflowInitialAuth> FromJson(const Json::Value& json, bool& ok);

 private:
  std::string clientId_;
  std::string scope_;
  std::string responseType_;
};

class WorkflowEntity {
 public:
  // Note: instanceId comes before id here.
  WorkflowEntity(std::string type, std::string version, std::string instanceId, std::string id, std::string entryUrl,
                 std::string unauthenticatedEntryUrl, std::string interceptUrl, bool chainedWorkflow,
                 WorkflowAbortAction onAbort, std::unique_ptr<WorkflowInitialAuth> initialAuth,
                 std::string initialContent, std::unique_ptr<WorkflowDimensions> minDimensions,
                 std::unique_ptr<WorkflowDimensions> maxDimensions,
                 std::unique_ptr<WorkflowDimensions> initialDimensions,
                 std::shared_ptr<WorkflowEntity> postAuthWorkflow);

  const std::string& GetType() const { return type_; }
  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetEntryUrl() const { return entryUrl_; }
  const std::string& GetUnauthenticatedEntryUrl() const { return unauthenticatedEntryUrl_; }
  const std::string& GetInterceptUrl() const { return interceptUrl_; }
  const std::string& GetExternalBrowserAuthWFUrl() const { return externalBrowserAuthWFUrl_; }
  const std::string& GetOriginalEntryUrl() const { return originalEntryUrl_; }
  // The parts, or null; the descriptor keeps them.
  const WorkflowInitialAuth* GetInitialAuth() const { return initialAuth_.get(); }
  const WorkflowDimensions* GetMinDimensions() const { return minDimensions_.get(); }
  const WorkflowDimensions* GetMaxDimensions() const { return maxDimensions_.get(); }
  const WorkflowDimensions* GetInitialDimensions() const { return initialDimensions_.get(); }

  void SetId(const std::string& id) { id_ = id; }
  void SetEntryUrl(const std::string& url) { entryUrl_ = url; }
  void SetExternalBrowserAuthWFUrl(const std::string& url) { externalBrowserAuthWFUrl_ = url; }
  void SetOriginalEntryUrl(const std::string& url) { originalEntryUrl_ = url; }
  // Replaces the part; null clears it.
  void SetInitialAuth(std::unique_ptr<WorkflowInitialAuth> initialAuth) { initialAuth_ = std::move(initialAuth); }

  // An entry URL and an initial authorization with both a client id and a scope.
  bool HasInitialAuth() const;

  // Adds the descriptor's members to `json` (null or an object). Absent initial dimensions and
  // empty initial content are written as null, absent min/max dimensions and chained workflow
  // not at all, the unauthenticated entry URL never; the initial authorization goes out as a
  // string holding its own JSON text. False when the JSON library fails (members written so far
  // stay).
  bool ToJson(Json::Value& json) const;
  // The same members as JSON text (stream writer defaults); false, `out` untouched, on failure.
  bool ToJsonString(std::string& out) const;

  // Reads a descriptor from an object or null. Set `ok` true on entry; a member of a type that
  // cannot be converted (a failed chained workflow included) gives false and no result. Failed
  // initial-authorization or dimension parts are dropped silently. A chained "postAuthWorkflow"
  // object takes the outer type, id, instance id, version and intercept URL where its own are
  // empty, the outer window sizes that exist, and the outer abort action when it has none.
  static std::unique_ptr<WorkflowEntity> FromJson(const Json::Value& json, bool& ok);
  // FromJson of the text's root; unparsable text gives false and no result.
  static std::unique_ptr<WorkflowEntity> Parse(const std::string& text, bool& ok);

 private:
  static std::unique_ptr<WorkflowEntity> Read(const Json::Value& json);
  void CompleteFrom(const WorkflowEntity& outer, bool hasOwnOnAbort);

  std::string type_;
  std::string id_;
  std::string instanceId_;
  std::string version_;
  std::string entryUrl_;
  std::string unauthenticatedEntryUrl_;
  std::string interceptUrl_;
  bool chainedWorkflow_;
  WorkflowAbortAction onAbort_;
  std::unique_ptr<WorkflowInitialAuth> initialAuth_;
  std::string initialContent_;
  std::unique_ptr<WorkflowDimensions> minDimensions_;
  std::unique_ptr<WorkflowDimensions> maxDimensions_;
  std::unique_ptr<WorkflowDimensions> initialDimensions_;
  std::shared_ptr<WorkflowEntity> postAuthWorkflow_;
  std::string externalBrowserAuthWFUrl_;
  std::string originalEntryUrl_;
};

}  // namespace orvix::zyn::internal
