// The capability modules the pipeline runs after its own steps, in order.
// A new capability is a folder of its own and a line here.
#pragma once

#include <span>
#include <string_view>

#include "capability/Capability.h"

namespace quarvel {

std::span<const Capability* const> Modules();

// The module with this name, or null.
const Capability* FindModule(std::string_view name);

// A module parameter by key, or null.
const ParameterSpec* FindModuleParameter(std::string_view key);

}  // namespace quarvel
