/*
 * Tests how WorkflowEntity reads a workflow descriptor from JSON text, writes it back, and fills
 * in a chained post-auth descriptor from its parent. ParseOk and Written wrap Parse and ToJson and
 * record a failure when either reports one; Written is the only view of fields that have no
 * getter. JsonOf builds the expected sub-objects, so comparisons ignore key order and layout. The
 * cases cover the defaults for empty input, which bad inputs fail the whole read and which bad
 * parts are dropped, the exact written text, chained completion, and the rule behind
 * HasInitialAuth.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/platform/encoding/JsonText.h"

namespace orvix::zyn::internal {
namespace {

// Records a failure, with the input text, when either the flag or the pointer is false, but still
// returns what Parse gave, so callers assert the result before they dereference it.
std::unique_ptr<WorkflowEntity> ParseOk(const std::string& text) {
  // Starts false so that a Parse that never sets the flag is caught.
  bool ok = false;
  auto entity = WorkflowEntity::Parse(text, ok);
  EXPECT_TRUE(ok) << text;
  EXPECT_TRUE(entity) << text;
  return entity;
}

// What the descriptor writes; the way to see fields that have no reader of their own.
Json::Value Written(const WorkflowEntity& entity) {
  Json::Value json;
  // The destination starts as a null value; a destination that is already an array makes ToJson
  // return false.
  EXPECT_TRUE(entity.ToJson(json));
  return json;
}

// The parsed value lets written sub-objects be compared member by member instead of as text.
Json::Value JsonOf(const std::string& text) {
  Json::Value json;
  EXPECT_TRUE(ParseJsonText(text, json)) << text;
  return json;
}

TEST(WorkflowEntityTest, EmptyObjectAndNullReadAsAnEmptyDescriptor) {
  // The text "null" and an empty object with whitespace around it both read as an empty
  // descriptor, while "[]" and "7" fail in the next test.
  for (const char* text : {"{}", "null", " { } "}) {
    auto entity = ParseOk(text);
    ASSERT_TRUE(entity);
    for (const std::string* field : {&entity->GetType(), &entity->GetId(), &entity->GetInstanceId(),
                                     &entity->GetEntryUrl(), &entity->GetUnauthenticatedEntryUrl(),
                                     &entity->GetInterceptUrl()}) {
      EXPECT_EQ(*field, "") << text;
    }
    // None of the four optional parts exist, so every getter returns a null pointer.
    EXPECT_FALSE(entity->GetInitialAuth() || entity->GetMinDimensions() || entity->GetMaxDimensions() ||
                 entity->GetInitialDimensions())
        << text;
    const Json::Value json = Written(*entity);
    // These defaults can only be seen in the written form: chainedWorkflow false, onAbort "ABORT"
    // and version "". An absent postAuthWorkflow is left out entirely rather than written as null.
    EXPECT_EQ(json["chainedWorkflow"], false) << text;
    EXPECT_EQ(json["onAbort"], "ABORT") << text;
    EXPECT_EQ(json["version"], "") << text;
    EXPECT_FALSE(json.isMember("postAuthWorkflow")) << text;
  }
}

TEST(WorkflowEntityTest, UnreadableTextsAndMembersFailTheWholeRead) {
  // On each of these texts Parse returns a null pointer and clears the flag.
  const std::string texts[] = {
      "",
      // Nested deeper than the JSON reader's limit: not JSON, and nothing thrown.
      R"({"id":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
      "{\"type\": \"EMBEDDED",
      "[]",
      "[{\"type\":\"x\"}]",
      "\"EMBEDDED_BROWSER_AUTH_WORKFLOW\"",
      "7",
      R"({"chainedWorkflow":"true"})",
      R"({"entryUrl":["https://a.example"]})",
      R"({"id":{}})",
      R"({"onAbort":{"a":1}})",
      R"({"initialContent":[]})",
      // A chained descriptor that cannot be read fails its parent: nothing is completed.
      R"({"type":"T","postAuthWorkflow":{"chainedWorkflow":"yes"}})",
      R"({"postAuthWorkflow":{"postAuthWorkflow":{"version":[]}}})",
  };
  for (const std::string& text : texts) {
    // Starts true so the test shows that Parse clears the flag on failure.
    bool ok = true;
    EXPECT_FALSE(WorkflowEntity::Parse(text, ok)) << text;
    EXPECT_FALSE(ok) << text;
  }
}

TEST(WorkflowEntityTest, MemberConversionsFollowTheJsonLibrary) {
  // Scalars of another type are converted rather than rejected: 3 becomes "3", true becomes
  // "true", null becomes "", 1 becomes true and 2.5 becomes "2.5". A string for chainedWorkflow,
  // or an object or array for a string member, fails instead.
  auto entity = ParseOk(R"({"version":3,"id":true,"type":null,"chainedWorkflow":1,"initialContent":2.5})");
  ASSERT_TRUE(entity);
  EXPECT_EQ(entity->GetId(), "true");
  EXPECT_EQ(entity->GetType(), "");
  const Json::Value json = Written(*entity);
  EXPECT_TRUE(json["version"].isString());
  EXPECT_EQ(json["version"], "3");
  EXPECT_EQ(json["chainedWorkflow"], true);
  EXPECT_EQ(json["initialContent"], "2.5");

  // onAbort is matched without regard to case. "STOP", a number, null and the empty string all
  // fall back to ABORT without failing the read, unlike the object value that fails it above.
  const std::pair<const char*, const char*> aborts[] = {
      {R"("retry")", "RETRY"},   {R"("Continue")", "CONTINUE"}, {R"("STOP")", "ABORT"},
      {"7", "ABORT"},            {"null", "ABORT"},             {R"("")", "ABORT"},
  };
  for (const auto& [value, expected] : aborts) {
    auto read = ParseOk(std::string(R"({"onAbort":)") + value + "}");
    ASSERT_TRUE(read);
    EXPECT_EQ(Written(*read)["onAbort"], expected) << value;
  }
  EXPECT_EQ(ParseOnAbortAction("rEtRy"), WorkflowAbortAction::RETRY);
  // The name must match exactly apart from case: a trailing space is not trimmed, so the value
  // falls back to ABORT.
  EXPECT_EQ(ParseOnAbortAction("CONTINUE "), WorkflowAbortAction::ABORT);
}

TEST(WorkflowEntityTest, BadPartsAreDroppedWithoutFailingTheRead) {
  // Each bad part is dropped on its own. A clientId array drops initialAuth, a string width drops
  // minDimensions, and 5000000000 is out of int range, so maxDimensions goes. For
  // initialDimensions, 640.9 is cut to 640 and true becomes 1.
  auto entity = ParseOk(R"({
    "entryUrl": "https://a.example/start",
    "initialAuth": {"clientId": ["x"], "scope": "openid"},
    "minDimensions": {"width": "wide", "height": 1},
    "maxDimensions": {"width": 5000000000, "height": 1},
    "initialDimensions": {"width": 640.9, "height": true}
  })");
  ASSERT_TRUE(entity);
  EXPECT_FALSE(entity->GetInitialAuth());
  EXPECT_FALSE(entity->GetMinDimensions());
  EXPECT_FALSE(entity->GetMaxDimensions());
  ASSERT_TRUE(entity->GetInitialDimensions());
  EXPECT_EQ(entity->GetInitialDimensions()->GetWidth(), 640);
  EXPECT_EQ(entity->GetInitialDimensions()->GetHeight(), 1);

  // Parts of another JSON type are ignored, the written string form of initialAuth included.
  auto other = ParseOk(R"({"initialAuth": "{\"clientId\":\"c\",\"scope\":\"s\"}", "minDimensions": [1, 2]})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->GetInitialAuth());
  EXPECT_FALSE(other->GetMinDimensions());

  bool ok = true;
  // Called directly, FromJson reports a non-object through the flag; the entity parser ignores
  // that report and just leaves the part null.
  EXPECT_FALSE(WorkflowDimensions::FromJson(Json::Value("10x20"), ok));
  EXPECT_FALSE(ok);
  // A null value gives zero-sized dimensions and succeeds.
  auto zero = WorkflowDimensions::FromJson(Json::Value(), ok);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->GetWidth(), 0);
}

TEST(WorkflowEntityTest, WritesEveryMemberAsTheHostExpects) {
  // The arguments run: type, version, instanceId, id, three URLs, the chained flag, onAbort and
  // initialAuth. Then come initialContent, the minimum, maximum and initial sizes, and a final
  // pointer. The second URL is never written.
  WorkflowEntity entity("EMBEDDED_BROWSER_AUTH_WORKFLOW", "2", "inst-1", "zuzu_auth_workflow",
                        "https://a.example/start", "https://a.example/anon", "https://a.example/done", false,
                        WorkflowAbortAction::CONTINUE, std::make_unique<WorkflowInitialAuth>("client", "openid", ""),
                        "", nullptr, nullptr, nullptr, nullptr);
  entity.SetExternalBrowserAuthWFUrl("https://b.example/ext");
  entity.SetOriginalEntryUrl("https://a.example/orig");
  std::string text;
  ASSERT_TRUE(entity.ToJsonString(text));
  // Keys are sorted and indented with tabs. initialAuth is written as a nested JSON string, not an
  // object, and its empty responseType comes out as "token". initialContent and initialDimensions
  // are written as null, while the absent minimum and maximum sizes are left out.
  EXPECT_EQ(text,
            "{\n"
            "\t\"chainedWorkflow\" : false,\n"
            "\t\"entryUrl\" : \"https://a.example/start\",\n"
            "\t\"externalBrowserAuthWFUrl\" : \"https://b.example/ext\",\n"
            "\t\"id\" : \"zuzu_auth_workflow\",\n"
            "\t\"initialAuth\" : \"{\\n\\t\\\"clientId\\\" : \\\"client\\\",\\n\\t\\\"responseType\\\" : "
            "\\\"token\\\",\\n\\t\\\"scope\\\" : \\\"openid\\\"\\n}\",\n"
            "\t\"initialContent\" : null,\n"
            "\t\"initialDimensions\" : null,\n"
            "\t\"instanceId\" : \"inst-1\",\n"
            "\t\"interceptUrl\" : \"https://a.example/done\",\n"
            "\t\"onAbort\" : \"CONTINUE\",\n"
            "\t\"originalEntryUrl\" : \"https://a.example/orig\",\n"
            "\t\"type\" : \"EMBEDDED_BROWSER_AUTH_WORKFLOW\",\n"
            "\t\"version\" : \"2\"\n"
            "}");

  // Read back: the string-form initialAuth is gone, the browser URLs come back.
  auto back = ParseOk(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->GetInitialAuth());
  // The unauthenticated entry URL is not part of the written form, so it comes back empty.
  EXPECT_EQ(back->GetUnauthenticatedEntryUrl(), "");
  EXPECT_EQ(Written(*back)["externalBrowserAuthWFUrl"], "https://b.example/ext");
  EXPECT_EQ(Written(*back)["originalEntryUrl"], "https://a.example/orig");

  // Parts that exist are written as objects; a JSON value that is not an object cannot be filled.
  WorkflowEntity sized("T", "1", "i", "d", "", "", "", true, WorkflowAbortAction::RETRY, nullptr, "Loading...",
                       std::make_unique<WorkflowDimensions>(1, 2), std::make_unique<WorkflowDimensions>(3, 4),
                       std::make_unique<WorkflowDimensions>(5, 6), nullptr);
  const Json::Value json = Written(sized);
  EXPECT_EQ(json["minDimensions"], JsonOf(R"({"width":1,"height":2})"));
  EXPECT_EQ(json["maxDimensions"], JsonOf(R"({"width":3,"height":4})"));
  EXPECT_EQ(json["initialDimensions"], JsonOf(R"({"width":5,"height":6})"));
  EXPECT_EQ(json["initialContent"], "Loading...");
  EXPECT_EQ(json["onAbort"], "RETRY");
  Json::Value array(Json::arrayValue);
  // A destination that is not an object cannot be filled, so ToJson returns false.
  EXPECT_FALSE(sized.ToJson(array));

  std::string authText;
  ASSERT_TRUE(WorkflowInitialAuth("c", "s", "code").ToJsonString(authText));
  // A responseType that is given is kept; only an empty one is replaced by "token".
  EXPECT_EQ(JsonOf(authText)["responseType"], "code");
  bool ok = true;
  // An object with only clientId still reads; scope becomes "" and responseType becomes "token"
  // when written.
  auto noType = WorkflowInitialAuth::FromJson(JsonOf(R"({"clientId":"c"})"), ok);
  ASSERT_TRUE(noType);
  ASSERT_TRUE(noType->ToJsonString(authText));
  EXPECT_EQ(JsonOf(authText), JsonOf(R"({"clientId":"c","scope":"","responseType":"token"})"));
}

TEST(WorkflowEntityTest, ChainedWorkflowIsCompletedFromItsParentOneLevelDeep) {
  // The empty chained object takes type, id, instanceId, version, interceptUrl, onAbort and both
  // window sizes from its parent, but not entryUrl. The parent has no maxDimensions, so the child
  // has none either.
  auto entity = ParseOk(R"({
    "type": "EMBEDDED_BROWSER_AUTH_WORKFLOW", "id": "outer", "instanceId": "i1", "version": 4,
    "interceptUrl": "https://a.example/done", "entryUrl": "https://a.example/start", "onAbort": "RETRY",
    "initialDimensions": {"width": 800, "height": 600}, "minDimensions": {"width": 400, "height": 300},
    "postAuthWorkflow": {}
  })");
  ASSERT_TRUE(entity);
  Json::Value chained = Written(*entity)["postAuthWorkflow"];
  EXPECT_EQ(chained["type"], "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  EXPECT_EQ(chained["id"], "outer");
  EXPECT_EQ(chained["instanceId"], "i1");
  EXPECT_EQ(chained["version"], "4");
  EXPECT_EQ(chained["interceptUrl"], "https://a.example/done");
  EXPECT_EQ(chained["entryUrl"], "");
  EXPECT_EQ(chained["onAbort"], "RETRY");
  EXPECT_EQ(chained["initialDimensions"], JsonOf(R"({"width":800,"height":600})"));
  EXPECT_EQ(chained["minDimensions"], JsonOf(R"({"width":400,"height":300})"));
  EXPECT_FALSE(chained.isMember("maxDimensions"));

  // Own values stay, except window sizes the parent has; an "onAbort" member of its own, even
  // null, keeps the parent's out. Two levels down, the parent's JSON values are what count.
  entity = ParseOk(R"({
    "type": "A", "onAbort": "CONTINUE", "initialDimensions": {"width": 800, "height": 600},
    "postAuthWorkflow": {
      "id": "own", "onAbort": null, "type": "",
      "initialDimensions": {"width": 1, "height": 1}, "maxDimensions": {"width": 9, "height": 9},
      "postAuthWorkflow": {"onAbort": "retry"}
    }
  })");
  ASSERT_TRUE(entity);
  chained = Written(*entity)["postAuthWorkflow"];
  EXPECT_EQ(chained["id"], "own");
  EXPECT_EQ(chained["type"], "A");
  EXPECT_EQ(chained["onAbort"], "ABORT");
  EXPECT_EQ(chained["initialDimensions"], JsonOf(R"({"width":800,"height":600})"));
  EXPECT_EQ(chained["maxDimensions"], JsonOf(R"({"width":9,"height":9})"));
  // The grandchild is completed from the child's JSON, not from the child's completed values. So
  // type stays "" and the size is 1x1 rather than "A" and 800x600, while its own "retry" gives
  // RETRY.
  const Json::Value second = chained["postAuthWorkflow"];
  EXPECT_EQ(second["id"], "own");
  EXPECT_EQ(second["type"], "");
  EXPECT_EQ(second["onAbort"], "RETRY");
  EXPECT_EQ(second["initialDimensions"], JsonOf(R"({"width":1,"height":1})"));
  EXPECT_EQ(second["maxDimensions"], JsonOf(R"({"width":9,"height":9})"));

  // A chained member that is not an object is ignored.
  auto ignored = ParseOk(R"({"postAuthWorkflow": "{}"})");
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(Written(*ignored).isMember("postAuthWorkflow"));
}

TEST(WorkflowEntityTest, InitialAuthNeedsAnEntryUrlAClientIdAndAScope) {
  struct Case {
    const char* entryUrl;
    const char* clientId;
    const char* scope;
    bool expected;
  };
  // HasInitialAuth is true only when entryUrl, clientId and scope are all non-empty; responseType
  // plays no part.
  const Case cases[] = {
      {"https://a.example", "c", "s", true},
      {"", "c", "s", false},
      {"https://a.example", "c", "", false},
      {"https://a.example", "", "s", false},
  };
  for (const Case& c : cases) {
    WorkflowEntity entity("", "", "", "", c.entryUrl, "", "", false, WorkflowAbortAction::ABORT,
                          std::make_unique<WorkflowInitialAuth>(c.clientId, c.scope, "token"), "", nullptr, nullptr,
                          nullptr, nullptr);
    EXPECT_EQ(entity.HasInitialAuth(), c.expected) << c.entryUrl << "|" << c.clientId << "|" << c.scope;
    // Setting a null pointer removes the part, so HasInitialAuth turns false whatever the URLs
    // hold.
    entity.SetInitialAuth(nullptr);
    EXPECT_FALSE(entity.HasInitialAuth());
    EXPECT_FALSE(entity.GetInitialAuth());
  }

  auto read = ParseOk(R"({"entryUrl":"https://a.example","initialAuth":{"clientId":"c","scope":"s"}})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->HasInitialAuth());
  EXPECT_EQ(read->GetInitialAuth()->GetClientId(), "c");
  // HasInitialAuth is worked out from the current entryUrl on each call, so clearing the URL after
  // parsing turns it false.
  read->SetEntryUrl("");
  EXPECT_FALSE(read->HasInitialAuth());
  read->SetId("zuzu_auth_external_browser_workflow");
  EXPECT_EQ(read->GetId(), "zuzu_auth_external_browser_workflow");
}

}  // namespace
}  // namespace orvix::zyn::internal
