/* The host's view of an ingest instance: its opaque handle and the two callbacks a host may
 * give. Plain C, shared by the function interface and the instances behind it. */
#ifndef TELVOR_INGEST_MAIN_INGEST_CALLBACKS_H
#define TELVOR_INGEST_MAIN_INGEST_CALLBACKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Identifies one ingest instance; the host stores it and passes it back, never looks inside. */
typedef struct telvor_ingest_instance_* telvor_ingest_handle;

/* Receives the errors an instance meets after the call that caused them has returned (a
 * telvor_error value). Runs on an SDK task thread, for the session's reports on the session's
 * queue with the instance registry locked: it must not call the telvor_ functions (telvor_exit
 * would wait for it forever). */
typedef void (*telvor_ingest_ErrorCallback)(int error);

/* Receives the outcome of an asynchronous flush (a telvor_error value) with the caller's context. */
typedef void (*telvor_ingest_FlushCallback)(telvor_ingest_handle instance, int code, void* context);

#ifdef __cplusplus
}
#endif

#endif
