// Process-local auto-reset events: a set wakes one waiter; a set made while nobody waits is
// kept for the next wait, and two sets before a wait count as one.
#pragma once

struct ZUVU_Event_t;

// Results of WaitforEvent.
enum ZUVU_EventWaitResult : int {
  ZUVU_EVENT_SET = 0,        // the event was set (and is now reset)
  ZUVU_EVENT_TIMED_OUT = 1,  // the time-out passed first
  ZUVU_EVENT_FAILED = 2,     // null event or a failed wait
};

// A new event in the reset state; null when its mutex or condition cannot be made.
ZUVU_Event_t* CreateEvnt();
// Sets the event and wakes one waiting thread. Always 0 (nothing happens for null).
int SetEvnt(ZUVU_Event_t* event);
// Waits until the event is set, then resets it. timeoutMs -1 waits without limit; the
// time-out follows compat::clock(). Returns a ZUVU_EventWaitResult.
int WaitforEvent(ZUVU_Event_t* event, int timeoutMs);
// Resets the event.
void ResetEvnt(ZUVU_Event_t* event);
// Destroys and frees the event; 0, or -1 for null.
int DestroyEvent(ZUVU_Event_t* event);
