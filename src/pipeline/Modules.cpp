/*
 * Keeps the capability modules in a static array, so spans of it stay valid after the call; both
 * lookups scan it in order and the first match wins.
 */
#include "pipeline/Modules.h"

#include "drainage/DrainageModule.h"

namespace quarvel {

std::span<const Capability* const> Modules() {
  static const Capability* const list[] = {&DrainageModule()};
  return list;
}

const Capability* FindModule(std::string_view name) {
  for (const Capability* m : Modules())
    if (m->Name() == name) return m;
  return nullptr;
}

const ParameterSpec* FindModuleParameter(std::string_view key) {
  for (const Capability* m : Modules())
    for (const ParameterSpec& s : m->Parameters())
      if (s.key == key) return &s;
  return nullptr;
}

}  // namespace quarvel
