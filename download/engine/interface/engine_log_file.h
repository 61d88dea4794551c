// The engine's own log file "DLM.log" in the console user's
// Library/Logs/Lumora/OLU/OrvixDownload folder.
#pragma once

#include <string>

namespace zure {

// Opens the log when it is not open: creates the folder with its parents, secures the shared
// log folders for the console user and registers a file target; engine lines go there from
// then on. True when open.
bool openEngineLog();
// Unregisters and destroys the target and the logger; engine lines go to the process log sink.
void closeEngineLog();
// The folder of "DLM.log" for the current console user.
std::string engineLogFolder();

}  // namespace zure
