// The application bundle the installer runs from ("<Name>.app" holding Contents/MacOS,
// Contents/Resources and Contents/Info.plist) and its resources.
#pragma once

#include <string>

namespace app {

// The bundle's path: the running program's bundle (folder type 19) unless a test set one.
std::string mainBundlePath();
// Makes mainBundlePath answer path; an empty path restores the running program's bundle.
void setMainBundlePathForTesting(const std::string& path);
// The path of the resource "<name>.<type>" in the bundle's Contents/Resources folder.
std::string bundleResourcePath(const std::string& name, const std::string& type);
// The resource read as UTF-8 text; empty when it is missing, cannot be read, or usableAsRoot
// refuses it (a missing one is not named as refused).
std::string readBundleResource(const std::string& name, const std::string& type);
// Whether this process may use what lies at path: always when it is not root; a root process
// (the silent job, a root parent, the elevated child alike) uses nothing that someone other
// than root can change. A signed item may still be used there through a checked private copy.
bool usableAsRoot(const std::string& path);
// Whether anything is at path, a link (dangling or not) included.
bool entryAt(const std::string& path);
// usableAsRoot, with a refusal named in the log ("<path> can be changed by another user; root
// does not read it"), for a file root would read.
bool usableAsRootOrSay(const std::string& path);
// usableAsRoot for a folder that a library takes whole (a page with what it loads, the modules a
// web process loads): the folder and everything below it, no link among them. A missing path
// passes when nobody but root could make it (its nearest existing folder passes).
bool usableAsRootThroughout(const std::string& path);

}  // namespace app
