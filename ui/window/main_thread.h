// Hands work to the GTK main thread. GTK and WebKit objects are used only there; other
// threads post or wait through these helpers.
#pragma once

#include <functional>

namespace ui::gtkwin {

// Records the calling thread as the main thread (the thread that runs the GTK loop).
void markMainThread();
bool onMainThread();
// Runs fn on the main thread. Posts keep their order. From the main thread itself fn runs at
// once, also when wait is false.
void runOnMainThread(std::function<void()> fn, bool wait);

}  // namespace ui::gtkwin
