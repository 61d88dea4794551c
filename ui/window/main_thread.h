// Hands work to the GTK main thread. GTK and WebKit objects are used only there; other
// threads post or wait through these helpers.
#pragma once

#include <functional>

namespace ui::gtkwin {

// Records the calling thread as the main thread (the thread that runs the GTK loop).
void markMainThread();
bool onMainThread();
// Runs fn on the main thread. Posts keep their order. From the main thread itself fn runs at
// once, also when wait is false. With wait, returns true when fn ran and false when the main
// loop ended first (fn is then dropped, never run later); without wait, true.
bool runOnMainThread(std::function<void()> fn, bool wait);

// The main loop starts: waits posted from now on are run by it.
void mainLoopStarted();
// The main loop has ended (main thread): every wait still posted is released without its work,
// and later waits return false at once until the loop starts again.
void mainLoopEnded();
// The waits posted and neither run nor released yet.
int pendingMainThreadWaits();

}  // namespace ui::gtkwin
