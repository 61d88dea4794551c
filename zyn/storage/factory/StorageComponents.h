// Joins the storage library's process-wide components to the SDK's reset (once per process):
// the helper-tool client is dropped, the in-memory state and the proxy-credential cache emptied,
// and the sync service stopped and released.
#pragma once

namespace orvix::zyn {

void JoinStorageReset();

}  // namespace orvix::zyn
