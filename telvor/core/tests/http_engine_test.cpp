/*
 * Tests TransferEngineImpl against the FakeHost, driving the host's C entry points
 * (telvor_http_on*) directly with the contexts the engine handed out. A RecordingResponder turns
 * each handler call into a short string event, and can be made to throw from one named handler.
 * The fixture builds engines whose error listener appends to a locked list, and sendKept leaves a
 * request open in the asynchronous host so a test can answer, cancel or misroute its context
 * later. Because the fixture's members are built before the test body runs, the host's callbacks
 * are registered before any engine asks for a session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http_fake_host.h"
#include "telvor/core/transfer/hook/transfer_engine_impl.h"
#include "telvor/core/transfer/transfer_request.h"
#include "telvor/core/types/errors.h"
#include "test_support.h"

namespace telvor::transfer {
namespace {

// A transfer stand-in that records what the engine's handlers hand it.
class RecordingResponder : public TransferResponder {
 public:
  // Handed over whole by onAddHeaders, replacing whatever map the engine passed in.
  http::HeaderMap requestHeaders;
  // Served piecewise by onRequestBody and measured by onRequestBodyContentLength.
  std::string requestBody;
  // Compared with the operation name each handler passes to note; only handlers that call note can
  // throw, so the header and body handlers never do.
  std::string throwIn;  // the operation that throws

  // Answers a copy taken under the lock, so a test thread reads a consistent snapshot while host
  // threads may still be appending.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  http::HeaderMap responseHeaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responseHeaders_;
  }

  void onCompletion() override { note("onCompletion", "complete"); }
  void onCancellation() override { note("onCancellation", "cancel"); }
  // Recorded as "error <category name>:<code> <message>", e.g. "error telvor_http_error:5 timed
  // out" for code 5 and message "timed out".
  void onError(int code, const std::error_category& category, const std::string& message) override {
    note("onError", "error " + std::string(category.name()) + ":" + std::to_string(code) + " " + message);
  }
  void onAddHeaders(http::HeaderMap& headers) override { headers = requestHeaders; }
  void onRequestBodyContentLength(uint64_t* length) override { *length = requestBody.size(); }
  // Copies min(capacity, size - offset) bytes, or none at or past the end. For the body "payload"
  // (7 bytes) and capacity 20480, offset 0 yields 7 and offset 7 yields 0, which ends the host's
  // read loop.
  void onRequestBody(uint64_t offset, char* buffer, uint64_t* written, uint64_t capacity) override {
    const uint64_t n = offset >= requestBody.size() ? 0 : std::min<uint64_t>(capacity, requestBody.size() - offset);
    requestBody.copy(buffer, n, offset);
    *written = n;
  }
  void onStatusLine(const std::string& protocol, int status, const std::string& reason) override {
    note("onStatusLine", "status " + protocol + " " + std::to_string(status) + " " + reason);
  }
  // The headers are stored before note runs, so a responder told to throw in onResponseHeaders
  // still keeps them but records no event.
  void onResponseHeaders(const http::HeaderMap& headers) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      responseHeaders_ = headers;
    }
    note("onResponseHeaders", "headers");
  }
  void onResponseBody(uint64_t offset, const char* data, uint64_t length) override {
    note("onResponseBody", "body " + std::to_string(offset) + " " + std::string(data, length));
  }

 private:
  // The throw comes before the lock is taken, so a failing handler never leaves the mutex held and
  // records nothing.
  void note(const std::string& operation, const std::string& event) {
    if (operation == throwIn) throw std::runtime_error("responder failed");
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  http::HeaderMap responseHeaders_;
};

// One call of the engine's error listener, kept so tests can check both the code and its message.
struct ListenerCall {
  std::error_code code;
  std::string message;
};

class TransferEngineTest : public ::testing::Test {
 protected:
  // The cast relies on create answering a TransferEngineImpl. The listener captures the fixture,
  // so engines made here are expected to be gone before the fixture is.
  std::shared_ptr<TransferEngineImpl> makeEngine() {
    auto engine = std::static_pointer_cast<TransferEngineImpl>(TransferEngine::create());
    engine->setErrorListener([this](std::error_code code, const std::string& message) {
      std::lock_guard<std::mutex> lock(listenerMutex);
      listened.push_back({code, message});
    });
    return engine;
  }
  // Sends a request that the (asynchronous) host keeps; answers its context.
  void* sendKept(TransferEngineImpl& engine, const std::shared_ptr<RecordingResponder>& responder,
                 const std::string& url = "http://127.0.0.1/") {
    // The send must succeed; the host, asynchronous by default, keeps the context registered until
    // the test completes it.
    uint64_t id = 0;
    EXPECT_EQ(engine.send(http::Verb::POST, url, responder, &id).value(), 0);
    return host.sent().back().context;
  }
  // A copy under the listener's lock, since the listener may run on whichever thread completes a
  // request.
  std::vector<ListenerCall> listenerCalls() {
    std::lock_guard<std::mutex> lock(listenerMutex);
    return listened;
  }

  test::ScopedCapture capture;  // before any engine
  test::FakeHost host;
  std::mutex listenerMutex;
  std::vector<ListenerCall> listened;
};

// Passes only when the call throws std::system_error carrying the code and a message containing
// the text; any other exception escapes and fails the test, and no exception at all adds a
// failure.
void expectTelvorError(const std::function<void()>& call, telvor_error code, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(code));
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// Walks the failure paths in order: a null session from the host, then missing send and cancel
// callbacks, then a missing delete callback (the engine goes without deleting its session and
// warns), and finally a missing new-session callback.
TEST_F(TransferEngineTest, MissingCallbacksAndSessionsFailWithTheirCodes) {
  host.nullSession = true;
  expectTelvorError([] { TransferEngine::create(); }, telvor_error::http_session_creation_failed,
                    "failed to create http session");
  host.nullSession = false;
  {
    auto engine = makeEngine();
    auto responder = std::make_shared<RecordingResponder>();
    telvor_http_setSendRequestCallback(nullptr);
    telvor_http_setCancelRequestCallback(nullptr);
    uint64_t id = 0;
    expectTelvorError([&] { engine->send(http::Verb::GET, "http://127.0.0.1/", responder, &id); },
                      telvor_error::http_callback_not_set, "http send request callback not set");
    expectTelvorError([&] { engine->cancel(5); }, telvor_error::http_callback_not_set,
                      "http cancel request callback not set");
    EXPECT_EQ(host.deletes, 0);
  }
  EXPECT_EQ(host.deletes, 1);  // the session goes with the engine
  EXPECT_TRUE(capture->has("In ~TransferEngineImpl", LogLevel::trace));

  telvor_http_setDeleteSessionCallback(nullptr);
  makeEngine().reset();
  EXPECT_EQ(host.deletes, 1);
  EXPECT_TRUE(capture->has("http delete session callback not set", LogLevel::warn));

  telvor_http_setNewSessionCallback(nullptr);
  expectTelvorError([] { TransferEngine::create(); }, telvor_error::http_callback_not_set,
                    "http new session callback not set");
}

// A synchronous host runs the whole exchange inside send, so the request is finished, and nothing
// stays pending, before send returns; the identifier written is the host's syncId of 1.
TEST_F(TransferEngineTest, HostCompletingInsideItsSendLeavesNothingRegistered) {
  host.synchronous = true;
  auto engine = makeEngine();
  auto responder = std::make_shared<RecordingResponder>();
  responder->requestHeaders = {{"x-api-key", "k"}, {"Content-Type", "application/json"}};
  responder->requestBody = "payload";
  uint64_t id = 0;
  EXPECT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1:1/ingest", responder, &id).value(), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(engine->pendingCount(), 0u);
  EXPECT_EQ(responder->events(),
            (std::vector<std::string>{"status HTTP/1.1 200 OK", "headers", "body 0 {\"ok\":true}", "complete"}));
  // The pulled order follows the HeaderMap's own ordering, not the order the pairs were written
  // in.
  EXPECT_EQ(host.pulledHeaders, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", "application/json"}, {"x-api-key", "k"}}));
  EXPECT_EQ(host.pulledBody, "payload");

  EXPECT_EQ(engine->send(http::Verb::GET, "http://127.0.0.1:1/profile", responder, &id).value(), 0);
  // An unknown verb is still sent, with the same verb number as GET, after toTelvorVerb logs an
  // error.
  EXPECT_EQ(engine->send(static_cast<http::Verb>(9), "http://127.0.0.1:1/odd", responder, &id).value(), 0);
  const auto sent = host.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].verb, 1);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:1/ingest");
  EXPECT_EQ(sent[0].fourth, 2u);
  EXPECT_EQ(sent[1].verb, 2);
  EXPECT_EQ(sent[2].verb, 2);
  test::Record r;
  ASSERT_TRUE(capture->find("Unrecognized HTTP verb 9", &r, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(r.function, "toTelvorVerb");
}

// Offline sends never reach the host and do not call the listener; a host refusal (result 2) comes
// back as invalid_input, leaves nothing pending, and does reach the listener once.
TEST_F(TransferEngineTest, OfflineAndRefusedSends) {
  auto engine = makeEngine();
  auto responder = std::make_shared<RecordingResponder>();
  uint64_t id = 0;
  engine->setOffline();
  EXPECT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1/", responder, &id), telvor_http_error::offline);
  EXPECT_TRUE(host.sent().empty());
  EXPECT_TRUE(listenerCalls().empty());

  engine->setOnline();
  host.sendResult = 2;
  EXPECT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1/", responder, &id), telvor_http_error::invalid_input);
  EXPECT_EQ(host.sent().size(), 1u);
  EXPECT_EQ(engine->pendingCount(), 0u);
  const auto calls = listenerCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, telvor_http_error::invalid_input);
  EXPECT_EQ(calls[0].message, "failed to send request");
}

TEST_F(TransferEngineTest, RequestHeadersFillFixedSlotsOrNothing) {
  auto engine = makeEngine();
  auto responder = std::make_shared<RecordingResponder>();
  void* context = sendKept(*engine, responder);
  const std::string longestName(1023, 'n'), longestValue(8191, 'v');

  struct Case {
    http::HeaderMap headers;
    uint32_t capacity;
    uint32_t count;
  };
  // Names up to 1023 and values up to 8191 characters are copied and longer pairs skipped; when
  // the headers outnumber the slots the count is 0 and nothing is written. The second case
  // therefore holds 3 headers in 3 slots and copies only "b".
  const Case cases[] = {
      {{{longestName, "1"}, {"a", longestValue}}, 2, 2},
      {{{std::string(1024, 'n'), "1"}, {"a", std::string(8192, 'v')}, {"b", "2"}}, 3, 1},
      // Counted before the long pairs are skipped: three headers do not fit two slots.
      {{{std::string(1024, 'n'), "1"}, {"a", "1"}, {"b", "2"}}, 2, 0},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}, 4, 0},
  };
  for (const Case& c : cases) {
    responder->requestHeaders = c.headers;
    // The host starts the count at 77, so a match shows the SDK always wrote it.
    EXPECT_EQ(host.pullHeaders(context, c.capacity), c.count);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [name, value] : c.headers) {
      if (name.size() <= 1023 && value.size() <= 8191 && c.count) expected.emplace_back(name, value);
    }
    EXPECT_EQ(host.pulledHeaders, expected);
    // Slots beyond the count, and bytes behind each terminator, are the host's.
    const auto& slots = host.slots();
    for (uint32_t i = c.count; i < c.capacity; ++i) EXPECT_EQ(slots[i].name[0], '#');
    if (c.count) {
      EXPECT_EQ(slots[0].name[std::strlen(slots[0].name) + 1], '#');
    }
  }
  // Completing the kept context releases it; without this the engine would still hold it pending
  // at teardown.
  telvor_http_onComplete(host.session(), 0, nullptr, context);
  EXPECT_EQ(engine->pendingCount(), 0u);
}

// Header names compare without regard to case: the first of "Retry-After" and "retry-after" wins,
// keeping its spelling and its value "30", so three pairs leave two entries.
TEST_F(TransferEngineTest, ResponseHeadersKeepTheFirstOfOneName) {
  auto engine = makeEngine();
  auto responder = std::make_shared<RecordingResponder>();
  void* context = sendKept(*engine, responder);
  const telvor_http_HeaderPair pairs[] = {{"Retry-After", "30"}, {"retry-after", "60"}, {"ETag", "x"}};
  telvor_http_onResponseHeaders(host.session(), pairs, 3, context);
  const http::HeaderMap headers = responder->responseHeaders();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.find("RETRY-AFTER")->first, "Retry-After");
  EXPECT_EQ(headers.find("retry-after")->second, "30");
  telvor_http_onComplete(host.session(), 0, nullptr, context);
}

// Completion code 4 reaches the responder as a cancellation and skips the listener; code 5 with a
// message becomes onError and a listener call with telvor_http_error::retriable. Both free their
// contexts.
TEST_F(TransferEngineTest, CompletionCodesSelectTheOutcome) {
  auto engine = makeEngine();
  auto cancelled = std::make_shared<RecordingResponder>();
  auto failed = std::make_shared<RecordingResponder>();
  void* first = sendKept(*engine, cancelled);
  void* second = sendKept(*engine, failed);
  EXPECT_EQ(engine->pendingCount(), 2u);

  telvor_http_onComplete(host.session(), 4, nullptr, first);
  EXPECT_EQ(cancelled->events(), std::vector<std::string>{"cancel"});
  EXPECT_TRUE(listenerCalls().empty());

  telvor_http_onComplete(host.session(), 5, "timed out", second);
  EXPECT_EQ(failed->events(), std::vector<std::string>{"error telvor_http_error:5 timed out"});
  const auto calls = listenerCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, telvor_http_error::retriable);
  EXPECT_EQ(calls[0].message, "timed out");
  EXPECT_EQ(engine->pendingCount(), 0u);
}

// Each case is logged and ignored: a null context, a context that names no engine, and a real
// context arriving under another engine's session. The genuine request stays pending until its own
// completion arrives.
TEST_F(TransferEngineTest, ForeignOrMissingContextsAreRejected) {
  auto engine = makeEngine();
  auto responder = std::make_shared<RecordingResponder>();
  void* context = sendKept(*engine, responder);

  // A second engine with a session of its own, and a context that names no engine.
  int otherSession = 0;
  // Built straight over a session the host does not own, so its destruction does not count as one
  // of the host's deletes.
  TransferEngineImpl other(&otherSession);
  HostRequestContext orphan;
  struct Case {
    void* session;
    void* context;
    const char* line;
  };
  const Case cases[] = {
      {host.session(), nullptr, "No context!"},
      {host.session(), &orphan, "No TransferEngineImpl in context"},
      {&otherSession, context, "Mismatch in session"},
  };
  for (const Case& c : cases) {
    telvor_http_onResponseStatus(c.session, "HTTP/1.1", 200, "OK", c.context);
    telvor_http_onComplete(c.session, 0, nullptr, c.context);
    EXPECT_TRUE(capture->has(c.line, LogLevel::error)) << c.line;
  }
  EXPECT_TRUE(responder->events().empty());
  EXPECT_EQ(engine->pendingCount(), 1u);
  telvor_http_onComplete(host.session(), 0, nullptr, context);
  EXPECT_EQ(responder->events(), std::vector<std::string>{"complete"});
  EXPECT_EQ(engine->pendingCount(), 0u);
}

// With the host answering identifier 7 for both sends, the engine logs the duplicate but keeps
// both requests; completions are matched by context, so answering the second first frees only the
// second.
TEST_F(TransferEngineTest, RepeatedIdentifierKeepsEachContextUntilItsOwnCompletion) {
  host.repeatId = true;
  auto engine = makeEngine();
  auto first = std::make_shared<RecordingResponder>();
  auto second = std::make_shared<RecordingResponder>();
  uint64_t id1 = 0, id2 = 0;
  ASSERT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1/1", first, &id1).value(), 0);
  ASSERT_EQ(engine->send(http::Verb::POST, "http://127.0.0.1/2", second, &id2).value(), 0);
  EXPECT_EQ(id1, 7u);
  EXPECT_EQ(id2, 7u);
  EXPECT_TRUE(capture->has("Duplicate request id=7 already pending", LogLevel::error));
  EXPECT_EQ(engine->pendingCount(), 2u);

  // Each context is still alive for the host, and each completion frees only its own.
  const auto sent = host.sent();
  host.answer(sent[1].context);
  EXPECT_EQ(second->events().back(), "complete");
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(engine->pendingCount(), 1u);
  host.answer(sent[0].context);
  EXPECT_EQ(first->events().back(), "complete");
  EXPECT_EQ(engine->pendingCount(), 0u);
}

// Exceptions thrown by the responder are caught and logged inside each handler; completion still
// releases the context, and an error completion still reaches the listener with its code and
// message.
TEST_F(TransferEngineTest, ResponderFailuresStayInsideTheHandlers) {
  auto engine = makeEngine();
  auto responder = std::make_shared<RecordingResponder>();
  void* context = sendKept(*engine, responder);
  responder->throwIn = "onStatusLine";
  telvor_http_onResponseStatus(host.session(), "HTTP/1.1", 200, "OK", context);
  EXPECT_TRUE(capture->has("Unexpected Exception in Responder::onStatusLine", LogLevel::error));
  responder->throwIn = "onCompletion";
  telvor_http_onComplete(host.session(), 0, nullptr, context);
  EXPECT_TRUE(capture->has("Unexpected Exception in Responder::onCompletion", LogLevel::error));
  // The host forgets the context after its completion: the SDK released it all the same.
  EXPECT_EQ(engine->pendingCount(), 0u);

  // An error completion whose responder fails still reaches the listener and is released.
  auto failing = std::make_shared<RecordingResponder>();
  failing->throwIn = "onError";
  void* second = sendKept(*engine, failing);
  telvor_http_onComplete(host.session(), 5, "reset", second);
  EXPECT_TRUE(capture->has("Unexpected Exception in Responder::onCompletion", LogLevel::error));
  ASSERT_EQ(listenerCalls().size(), 1u);
  EXPECT_EQ(listenerCalls()[0].code.value(), 5);
  EXPECT_EQ(listenerCalls()[0].message, "reset");
  EXPECT_EQ(engine->pendingCount(), 0u);
}

// setOffline must not return while a send callback is running. The sender blocks inside the host's
// send until released; after waitUntil confirms it is inside, a second thread calls setOffline.
TEST_F(TransferEngineTest, SetOfflineWaitsForARunningSendCallback) {
  auto engine = makeEngine();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false}, callbackReturned{false}, offlineReturned{false}, returnedAfterCallback{false};
  host.insideSend = [&](void*) {
    inside = true;
    released.wait();
    callbackReturned = true;
  };
  std::thread sender([&] {
    uint64_t id = 0;
    engine->send(http::Verb::POST, "http://127.0.0.1/", std::make_shared<RecordingResponder>(), &id);
  });
  ASSERT_TRUE(test::waitUntil([&] { return inside.load(); }));
  std::thread offline([&] {
    engine->setOffline();
    returnedAfterCallback = callbackReturned.load();
    offlineReturned = true;
  });
  // The pause gives setOffline time to return early; its not having returned, plus the callback's
  // flag being set when it does return, shows it waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(offlineReturned.load());
  release.set_value();
  sender.join();
  offline.join();
  EXPECT_TRUE(returnedAfterCallback.load());
  EXPECT_TRUE(capture->has("waiting for active send calls to be complete", LogLevel::info));
}

}  // namespace
}  // namespace telvor::transfer
