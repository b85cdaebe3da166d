/*
 * Reads or writes an input by its field, through the member pointer found in kNumberInputs.
 */
#include "engine/GenerationInputs.h"

#include <stdexcept>

namespace quarvel {
namespace {

const NumberInput& Find(ParameterField field) {
  for (const NumberInput& n : kNumberInputs)
    if (n.field == field) return n;
  // Reached for None as well as Resolution, since neither has a table row.
  throw std::invalid_argument("the resolution is not one of the numbers of the inputs");
}

}  // namespace

double& InputValue(GenerationInputs& inputs, ParameterField field) { return inputs.*Find(field).member; }

double InputValue(const GenerationInputs& inputs, ParameterField field) { return inputs.*Find(field).member; }

}  // namespace quarvel
