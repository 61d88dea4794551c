#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http_fake_host.h"
#include "telvor/core/http/responder.h"
#include "telvor/core/transfer/executor_impl.h"
#include "telvor/core/transfer/hook/transfer_engine_impl.h"
#include "telvor/core/transfer/perform_request.h"
#include "telvor/core/transfer/request_context.h"
#include "telvor/core/transfer/transfer_impl.h"
#include "telvor/core/types/errors.h"
#include "test_support.h"

namespace telvor::transfer {
namespace {

http::Request postRequest(std::string body = "{\"events\":[]}") {
  http::Request request;
  request.url = "http://127.0.0.1:1/ingest";
  request.verb = http::Verb::POST;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Records what a transfer's handlers are given.
struct Probe {
  void attach(TransferImpl& transfer, bool withBody = true) {
    transfer.setCompletionHandler([this](const TransferResponse& r) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("complete");
      records.push_back(r);
    });
    transfer.setErrorHandler([this](const TransferResponse& r) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("error");
      records.push_back(r);
    });
    transfer.setCancellationHandler([this] {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("cancel");
      cancelThread = std::this_thread::get_id();
    });
    transfer.setStatusLineHandler([this](const std::string&, http::Status status, const std::string&) {
      if (statusHook) statusHook();
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("status " + std::to_string(static_cast<int>(status)));
    });
    if (withBody)
      transfer.setResponseBodyHandler([this](uint64_t position, const std::string& data) {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.emplace_back(position, data);
      });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<TransferResponse> records;
  std::vector<std::pair<uint64_t, std::string>> pieces;
  std::thread::id cancelThread;
  std::function<void()> statusHook;
};

class TransferTest : public ::testing::Test {
 protected:
  std::shared_ptr<TransferImpl> started(Probe& probe, const http::Request& request = postRequest()) {
    auto transfer = std::make_shared<TransferImpl>(request, engine);
    probe.attach(*transfer);
    std::error_code error;
    EXPECT_TRUE(transfer->perform(error));
    EXPECT_EQ(error.value(), 0);
    return transfer;
  }
  void* lastContext() { return host.sent().back().context; }

  test::ScopedCapture capture;
  test::FakeHost host;
  std::shared_ptr<TransferEngineImpl> engine = std::static_pointer_cast<TransferEngineImpl>(TransferEngine::create());
};

TEST_F(TransferTest, CancelBeforeTheHostHasItCompletesOnTheCancellingThread) {
  Probe probe;
  auto transfer = std::make_shared<TransferImpl>(postRequest(), engine);
  probe.attach(*transfer);
  transfer->cancel();
  transfer->cancel();
  EXPECT_EQ(probe.seen(), std::vector<std::string>{"cancel"});
  EXPECT_EQ(probe.cancelThread, std::this_thread::get_id());

  Probe refused;
  host.sendResult = 2;
  auto other = std::make_shared<TransferImpl>(postRequest(), engine);
  refused.attach(*other);
  std::error_code error;
  EXPECT_FALSE(other->perform(error));
  EXPECT_EQ(error, telvor_http_error::invalid_input);
  EXPECT_TRUE(capture->has("Perform request=0 scheduled=0", LogLevel::info));
  other->cancel();
  EXPECT_EQ(refused.seen(), std::vector<std::string>{"cancel"});
  EXPECT_TRUE(host.cancels().empty());

  auto lost = std::make_shared<TransferImpl>(postRequest(), nullptr);
  EXPECT_FALSE(lost->perform(error));
  EXPECT_EQ(error, telvor_http_error::unknown);
}

TEST_F(TransferTest, TheHostsCancelAnswerDecidesTheCompletion) {
  struct Case {
    int rc;
    bool cancelledNow;
    const char* line;  // expected once the host completes with code 4
  };
  const Case cases[] = {
      {3, false, nullptr},
      {0, true, "Cancel-completion rejected; callbacks in progress or already completed; request="},
      {2, true, "Cancellation rejected; no completion callback received; request="},
      {6, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    Probe probe;
    host.cancelResult = c.rc;
    auto transfer = started(probe);
    void* context = lastContext();
    transfer->cancel();
    EXPECT_EQ(host.cancels().back(), transfer->requestId());
    EXPECT_TRUE(capture->find("Cancellation returned rc=telvor_http_error:" + std::to_string(c.rc) +
                              " request=" + std::to_string(transfer->requestId())));
    EXPECT_EQ(probe.seen(), c.cancelledNow ? std::vector<std::string>{"cancel"} : std::vector<std::string>{});
    if (c.cancelledNow) {
      telvor_http_onComplete(host.session(), 4, nullptr, context);
      EXPECT_EQ(probe.seen(), std::vector<std::string>{"cancel"});
    } else {
      host.answer(context);  // ignored cancel: the request ends normally
      EXPECT_EQ(probe.seen(), (std::vector<std::string>{"status 200", "complete"}));
    }
    if (c.line) {
      EXPECT_TRUE(capture->find(c.line + std::to_string(transfer->requestId())));
    }
    EXPECT_EQ(engine->pendingCount(), 0u);
  }
}

TEST_F(TransferTest, CompletionsWhileAHostCallbackIsRunning) {
  for (const bool cancellation : {false, true}) {
    SCOPED_TRACE(cancellation);
    Probe probe;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    probe.statusHook = [&] {
      inside = true;
      released.wait();
    };
    host.cancelResult = 0;
    auto transfer = started(probe);
    void* context = lastContext();
    std::thread hostThread([&] { telvor_http_onResponseStatus(host.session(), "HTTP/1.1", 200, "OK", context); });
    ASSERT_TRUE(test::waitUntil([&] { return inside.load(); }));
    if (cancellation) {
      transfer->cancel();  // waits for the running callback
      EXPECT_TRUE(probe.seen().empty());
    } else {
      telvor_http_onComplete(host.session(), 0, nullptr, context);  // the host is done: delivered at once
      EXPECT_EQ(probe.seen(), std::vector<std::string>{"complete"});
    }
    EXPECT_TRUE(capture->find("Deferring completion due to outstanding callbacks; isCancellation=" +
                              std::to_string(cancellation ? 1 : 0)));
    const std::thread::id hostThreadId = hostThread.get_id();
    release.set_value();
    hostThread.join();
    if (cancellation) {
      // Run by the callback that held it up, when it ended.
      EXPECT_EQ(probe.seen(), (std::vector<std::string>{"status 200", "cancel"}));
      EXPECT_EQ(probe.cancelThread, hostThreadId);
      telvor_http_onComplete(host.session(), 4, nullptr, context);
    }
    EXPECT_EQ(engine->pendingCount(), 0u);
  }
}

TEST_F(TransferTest, BodyPiecesAreDeliveredInOrderWithTheirPositions) {
  Probe probe;
  auto transfer = started(probe);
  void* context = lastContext();
  const std::string first(100, 'a'), second(100, 'b');
  telvor_http_onResponseBody(host.session(), 100, second.data(), second.size(), context);
  EXPECT_TRUE(probe.pieces.empty());
  telvor_http_onResponseBody(host.session(), 0, first.data(), first.size(), context);
  ASSERT_EQ(probe.pieces.size(), 2u);
  EXPECT_EQ(probe.pieces[0], std::make_pair(uint64_t{0}, first));
  EXPECT_EQ(probe.pieces[1], std::make_pair(uint64_t{100}, second));

  telvor_http_onResponseBody(host.session(), 300, "x", 1, context);
  telvor_http_onResponseBody(host.session(), 300, "y", 1, context);
  test::Record r;
  ASSERT_TRUE(capture->find("Failed to add response data at position: 300", &r, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(r.function, "push");
  EXPECT_EQ(probe.pieces.size(), 2u);  // 300 waits for the gap at 200 forever
  telvor_http_onComplete(host.session(), 0, nullptr, context);
  ASSERT_EQ(probe.records.size(), 1u);
  EXPECT_EQ(probe.records[0].body, "");
}

TEST_F(TransferTest, CompletionRecordsAndTheSummaryLine) {
  Probe ok;
  auto transfer = std::make_shared<TransferImpl>(postRequest(std::string(50000, 'p')), engine);
  ok.attach(*transfer, false);
  std::error_code error;
  ASSERT_TRUE(transfer->perform(error));
  void* context = lastContext();
  EXPECT_EQ(host.pullHeaders(context), 1u);
  EXPECT_EQ(host.pullBody(context), (std::vector<uint64_t>{20480, 20480, 9040, 0}));
  EXPECT_EQ(host.pulledBody, std::string(50000, 'p'));
  host.answer(context);
  ASSERT_EQ(ok.records.size(), 1u);
  EXPECT_EQ(ok.records[0].status, 200);
  EXPECT_EQ(ok.records[0].reason, "OK");
  EXPECT_EQ(ok.records[0].body, "{\"ok\":true}");
  EXPECT_EQ(ok.records[0].bodyLength, ok.records[0].body.size());
  EXPECT_EQ(ok.records[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(ok.records[0].error.value(), 0);
  EXPECT_TRUE(capture->find("Request completed sucessfully. url=http://127.0.0.1:1/ingest, status=200 Ok, "
                            "reason=OK, verb=POST, latency="));
  EXPECT_TRUE(capture->find("Normal-completion accepted; request=" + std::to_string(transfer->requestId())));

  Probe failed;
  auto second = started(failed);
  context = lastContext();
  host.status = 503;
  telvor_http_onResponseStatus(host.session(), "HTTP/1.1", 503, "Busy", context);
  telvor_http_onComplete(host.session(), 5, "boom", context);
  ASSERT_EQ(failed.records.size(), 1u);
  EXPECT_EQ(failed.seen(), (std::vector<std::string>{"status 503", "error"}));
  EXPECT_EQ(failed.records[0].status, 0);
  EXPECT_EQ(failed.records[0].errorMessage, "boom");
  EXPECT_EQ(failed.records[0].error, telvor_http_error::retriable);
  EXPECT_TRUE(capture->find("Error-completion errorCode=telvor_http_error:5 errorMsg=boom request=" +
                            std::to_string(second->requestId())));
}

// A responder that records what it hears and can act from inside a call.
class RecordingResponder : public http::Responder {
 public:
  void onStatusLine(int status) override {
    note("status " + std::to_string(status));
    if (onStatus) onStatus();
  }
  void onResponseHeaders(const http::HeaderMap&) override { note("headers"); }
  void onResponseBody(uint64_t offset, const char*, size_t length) override {
    note("body " + std::to_string(offset) + "+" + std::to_string(length));
  }
  bool isReady() override { return true; }
  void onCompletion() override { note("complete"); }
  void onError(int value, const std::error_category& category) override {
    note("error " + std::string(category.name()) + ":" + std::to_string(value));
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::function<void()> onStatus;

 private:
  void note(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class ExecutorTest : public TransferTest {
 protected:
  // Starts a request through the one-callback form, counting the callback's calls.
  std::shared_ptr<RequestHandle> perform() {
    ExecutorImpl executor(engine);
    return performRequestWithBasicResponder(executor, postRequest(), [this](const http::Response& response) {
      std::lock_guard<std::mutex> lock(mutex);
      responses.push_back(response);
    });
  }
  std::vector<http::Response> heard() {
    std::lock_guard<std::mutex> lock(mutex);
    return responses;
  }

  std::mutex mutex;
  std::vector<http::Response> responses;
};

TEST_F(ExecutorTest, SynchronousHostIsHeardBeforeTheCallReturns) {
  host.synchronous = true;
  for (const uint64_t id : {uint64_t{1}, uint64_t{0}}) {  // a synchronous host may write either
    SCOPED_TRACE(id);
    host.syncId = id;
    responses.clear();
    auto handle = perform();
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0].status, 200);
    EXPECT_EQ(heard()[0].body, "{\"ok\":true}");
    EXPECT_EQ(heard()[0].getHeader("content-type"), "application/json");
    EXPECT_EQ(heard()[0].error.value(), 0);
    EXPECT_EQ(handle->waitForResponse().body, "{\"ok\":true}");
    handle->cancel();  // completed: the host is not asked
    handle.reset();
    EXPECT_TRUE(host.cancels().empty());
    EXPECT_EQ(heard().size(), 1u);
  }
  EXPECT_FALSE(capture->find("Request failed synchronously!"));
  EXPECT_TRUE(capture->has("Request: POST http://127.0.0.1:1/ingest", LogLevel::info));
}

// The request and summary lines name the address without its user info and with its secret
// values masked: the log file is readable by others.
TEST_F(ExecutorTest, LogLinesCarryNoUserInfoNorSecret) {
  host.synchronous = true;
  http::Request request = postRequest();
  request.url = "http://user:pass-secret@127.0.0.1:1/ingest?token=tok-secret&v=1";
  ExecutorImpl executor(engine);
  auto handle = performRequestWithBasicResponder(executor, request, [](const http::Response&) {});
  EXPECT_EQ(handle->waitForResponse().status, 200);
  for (const test::Record& record : capture->records())
    for (const char* secret : {"pass-secret", "user:", "tok-secret"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  EXPECT_TRUE(capture->has("Request: POST http://127.0.0.1:1/ingest?token=****&v=1", LogLevel::info));
  EXPECT_TRUE(capture->find("Request completed sucessfully. url=http://127.0.0.1:1/ingest?token=****&v=1, "));
}

TEST_F(ExecutorTest, RequestsTheEngineDoesNotTakeFailAtOnce) {
  struct Case {
    std::function<void()> arrange;
    std::error_code error;
  };
  const Case cases[] = {
      {[&] { engine->setOffline(); }, telvor_http_error::offline},
      {[&] {
         engine->setOnline();
         host.sendResult = 2;
       },
       telvor_http_error::invalid_input},
  };
  for (const Case& c : cases) {
    responses.clear();
    c.arrange();
    auto handle = perform();
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0].status, 0);
    EXPECT_EQ(heard()[0].error, c.error);
    EXPECT_EQ(handle->waitForResponse().error, c.error);
  }
  EXPECT_EQ(host.sent().size(), 1u);  // offline: the host never saw it
  EXPECT_TRUE(capture->has("Request failed synchronously!", LogLevel::error));

  telvor_http_setSendRequestCallback(nullptr);
  ExecutorImpl executor(engine);
  auto context = executor.createContext(postRequest());
  RecordingResponder responder;
  EXPECT_THROW(executor.executeRequestAsync(context, responder), std::system_error);
  EXPECT_FALSE(context->isCompleted());
  EXPECT_TRUE(responder.seen().empty());
}

TEST_F(ExecutorTest, DroppingTheHandleCancelsAndSilencesTheResponder) {
  for (const int rc : {3, 0}) {
    SCOPED_TRACE(rc);
    host.cancelResult = rc;
    responses.clear();
    auto handle = perform();
    void* context = lastContext();
    handle.reset();
    EXPECT_EQ(host.cancels().size(), rc == 3 ? 1u : 2u);
    std::thread hostThread([&] { host.answer(context, rc == 3 ? 0 : 4); });  // the host carries on regardless
    hostThread.join();
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(engine->pendingCount(), 0u);
  }
}

TEST_F(ExecutorTest, AHostAnsweringOnItsOwnThreadWakesTheWaiter) {
  auto handle = perform();
  void* context = lastContext();
  std::thread hostThread([&] {
    host.pullHeaders(context);
    host.pullBody(context);
    host.answer(context);
  });
  const http::Response response = handle->waitForResponse();
  hostThread.join();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(host.pulledBody, postRequest().body);
  EXPECT_EQ(heard().size(), 1u);
}

TEST_F(ExecutorTest, StopFromTheContextsOwnResponderCallReturnsAtOnce) {
  ExecutorImpl executor(engine);
  auto context = executor.createContext(postRequest());
  RecordingResponder responder;
  responder.onStatus = [&] { context->stop(); };
  executor.executeRequestAsync(context, responder);
  host.answer(lastContext());
  EXPECT_EQ(responder.seen(), std::vector<std::string>{"status 200"});
  EXPECT_TRUE(context->isCompleted());
  context->waitForCompletion();
  EXPECT_EQ(engine->pendingCount(), 0u);
}

}  // namespace
}  // namespace telvor::transfer
