// The "snapshot" command: the whole state the page shows, in one object.
#pragma once

#include "app/app.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

// Members in the page's fixed order. The first call on a fresh installation
// also records that the first run is over (FirstRunDone saved; a failed save
// is ignored and the flag stays set in memory).
OrderedJson snapshot_json(App& app);

}  // namespace brisvane::desktop
