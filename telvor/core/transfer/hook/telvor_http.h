/* The host side of the SDK's HTTP hand-off: the four callbacks a host registers, and the
 * functions through which it answers for one request. The SDK does no networking; the host
 * performs each request and reports back with the context pointer it was given. Plain C. */
#ifndef TELVOR_CORE_TRANSFER_HOOK_TELVOR_HTTP_H
#define TELVOR_CORE_TRANSFER_HOOK_TELVOR_HTTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One slot of the request-header table the host lends to telvor_http_onRequestHeaders; slots
 * lie back to back (slot i at byte i * 9216). Both texts are NUL-terminated. */
typedef struct telvor_http_HeaderSlot {
  char name[1024];
  char value[8192];
} telvor_http_HeaderSlot;

/* One response header given to telvor_http_onResponseHeaders; neither pointer may be null. */
typedef struct telvor_http_HeaderPair {
  const char* name;
  const char* value;
} telvor_http_HeaderPair;

/* Opens an HTTP session; null means failure. */
typedef void* (*telvor_http_NewSessionCallback)(void);
typedef void (*telvor_http_DeleteSessionCallback)(void* session);
/* verb: 1 POST, 2 GET. The URL is valid during the call only. Returns 0 when the host accepted
 * the request (and wrote a non-zero identifier unless it already completed it), otherwise a
 * telvor_http_error code. */
typedef int (*telvor_http_SendRequestCallback)(void* session, int verb, const char* url, uint32_t two, void* context,
                                               uint64_t* requestId);
/* Returns a telvor_http_error code: 3 when the cancel is ignored (the host completes later). */
typedef int (*telvor_http_CancelRequestCallback)(void* session, uint64_t requestId);

/* Registration: stored atomically without checks; null unregisters. */
void telvor_http_setNewSessionCallback(telvor_http_NewSessionCallback callback);
void telvor_http_setDeleteSessionCallback(telvor_http_DeleteSessionCallback callback);
void telvor_http_setSendRequestCallback(telvor_http_SendRequestCallback callback);
void telvor_http_setCancelRequestCallback(telvor_http_CancelRequestCallback callback);

/* The registered callbacks (null when none); atomic reads, callable from any thread. */
telvor_http_NewSessionCallback telvor_http_getNewSessionCallback(void);
telvor_http_DeleteSessionCallback telvor_http_getDeleteSessionCallback(void);
telvor_http_SendRequestCallback telvor_http_getSendRequestCallback(void);
telvor_http_CancelRequestCallback telvor_http_getCancelRequestCallback(void);

/* Answers of the host for the request of `context`, from any thread, until it has returned from
 * telvor_http_onComplete for it. Nothing raised inside the SDK reaches the host. */
void telvor_http_onRequestHeaders(void* session, void* slots, uint32_t capacity, uint32_t* count, void* context);
void telvor_http_onRequestBodyLength(void* session, uint64_t* length, void* context);
void telvor_http_onRequestBody(void* session, uint64_t offset, char* buffer, uint64_t* written, uint64_t capacity,
                               void* context);
void telvor_http_onResponseStatus(void* session, const char* protocol, int status, const char* reason,
                                  void* context);
void telvor_http_onResponseHeaders(void* session, const telvor_http_HeaderPair* pairs, uint32_t count,
                                   void* context);
void telvor_http_onResponseBody(void* session, uint64_t offset, const char* data, uint64_t length, void* context);
/* code: 0 done, 4 cancelled, any other a telvor_http_error with `message` (not null then). */
void telvor_http_onComplete(void* session, uint32_t code, const char* message, void* context);

#ifdef __cplusplus
}
#endif

#endif
