// Drainage as a capability module: --drainage and its options, the
// `drainage` part of the report, its summary columns, the invasion and phase
// maps, and its lines.
#pragma once

#include "capability/Capability.h"

namespace quarvel {

const Capability& DrainageModule();

}  // namespace quarvel
