// Change notifications of the dynamic configuration: subscribers hand in a channel of capacity
// 1 and find one pending Change after any number of changes.
#pragma once

#include <memory>

#include "runtime/chan.h"

namespace deep::dynamic {

struct Change {};
using ChangeChan = runtime::Chan<Change>;

// Adds `ch` to the subscribers; a subscriber is never removed.
void Subscribe(std::shared_ptr<ChangeChan> ch);

// Offers one Change to every subscriber without waiting; a full channel already says it.
void indicateChanges();

}  // namespace deep::dynamic
