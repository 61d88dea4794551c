// Joins the principal components to the layers below (once per process): the helper-tool client
// gets its identity services (token answers from the identity service, the local clean-up of the
// user's data), and the SDK's reset forgets the factory's current device id. The factory's
// principal accessors join on first use; the SDK core may join earlier.
#pragma once

namespace orvix::zyn {

void JoinPrincipalComponents();

}  // namespace orvix::zyn
