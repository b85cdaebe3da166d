#include "capability/Capability.h"

namespace quarvel {

bool Capability::Asked(const ParameterValues& values) const { return values.Flag(Parameters().front()); }

}  // namespace quarvel
