/* The telemetry SDK's function interface: a host configures the SDK, brings it online, starts
 * one ingest instance per configuration GUID, feeds it attributes and events, flushes it and
 * stops the SDK. Every function below returns a telvor_error value as a plain int (0: none,
 * 4: invalid_argument, 14: ingest_instance_not_found ...); nothing raised inside the SDK
 * crosses it. Strings are NUL-terminated and owned by the caller; the SDK copies what it keeps.
 * The HTTP hand-off (callback setters and answer functions) is declared in telvor_http.h.
 *
 * Order of use: register the HTTP callbacks, telvor_setIngestConfig per GUID, telvor_online
 * and telvor_ingest_start (either order), attributes and events from any thread, flush, then
 * telvor_exit once. Callbacks run on SDK threads and must not call these functions. Plain C. */
#ifndef TELVOR_SERVICE_API_TELVOR_H
#define TELVOR_SERVICE_API_TELVOR_H

#include "telvor/core/transfer/hook/telvor_http.h"
#include "telvor/ingest/main/ingest_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the ingest setup of one configuration GUID. environment: 0 prod, 1 stage; sourceType:
 * 0 host, 1 component; sourceCategory: 0 DESKTOP, 1 MOBILE, 2 WEB, 3 SERVICE, 4 UNKNOWN;
 * consent: 0 default, 1 true, 2 false. The GUID, project and apiKey must not be empty. */
int telvor_setIngestConfig(const char* configGuid, int environment, const char* project, const char* apiKey,
                           int sourceType, int sourceCategory, int consent);

/* Brings the SDK online: until then events are stored but not sent. */
int telvor_online(void);

/* Writes to *pInstance the instance of the GUID, creating and starting it on first use with
 * commonData (a JSON object text; null means "{}") and errorCallback (may be null). For a GUID
 * already started both are ignored. On failure *pInstance is left as it was. */
int telvor_ingest_start(const char* configGuid, const char* commonData, telvor_ingest_ErrorCallback errorCallback,
                        telvor_ingest_handle* pInstance);

/* Adds one attribute that the instance merges into every event. */
int telvor_ingest_addCommonAttribute(telvor_ingest_handle instance, const char* key, const char* value);

/* Hands one event (JSON text) to the instance; batch and auth: non-zero means true. */
int telvor_ingest_submitEvent(telvor_ingest_handle instance, const char* json, int batch, int auth, int validate);

/* Flushes the instance: without a callback on the calling thread (the result is the flush's),
 * with one in the background, returning 0 at once and reporting to the callback later. */
int telvor_ingest_flush(telvor_ingest_handle instance, telvor_ingest_FlushCallback callback, void* context);

/* Stops the SDK if it was ever started; every handle is invalid afterwards. */
int telvor_exit(void);

#ifdef __cplusplus
}
#endif

#endif
