// quarvel.sweep: the runs of a study, as quarvel-cli --batch makes them.
#pragma once

#include <pybind11/pybind11.h>

namespace quarvel::python {

void DefineSweep(pybind11::module_& module);

}  // namespace quarvel::python
