#pragma once

// RunControlledLookup: a name lookup that a cancel or a deadline can cut short.
//
// getaddrinfo cannot be woken, so under an operation control the lookup runs on a short-lived
// detached worker thread while the calling thread waits (poll(2)) on the control's wake
// descriptor and on the lookup's own completion eventfd, within what is left of the deadline.
// A cancel ends the wait at once with EIdOperationCancelled, a passed deadline with
// EIdOperationTimeout; the worker then finishes on its own and frees its result (the state the
// two share is held by std::shared_ptr). A lookup that completes returns its addresses or raises
// its own error, exactly as when run on the calling thread.
//
// Without a control the lookup runs on the calling thread, as it does when no worker or no
// descriptor can be had.

#include <functional>
#include <vector>

#include "System/IdExport.h"
#include "System/IdStack.h"

namespace quill {

class TIdOperationControl;

using TIdLookupFunction = std::function<std::vector<TIdHostAddress>()>;

QUILL_EXPORT std::vector<TIdHostAddress> RunControlledLookup(TIdOperationControl* AControl,
                                                             TIdLookupFunction ALookup);

}  // namespace quill
