// The versions of the libraries the flow solve runs on, as the libraries
// state them, for the programs' About.
#pragma once

#include <string>

namespace quarvel {

// hypre's release ("2.26.0"), from the headers it was built with.
const char* HypreVersion();

// The MPI library's own description of itself (MPI_Get_library_version,
// which needs no running MPI): "Open MPI v4.1.4, package: ..." for Open MPI.
std::string MpiLibraryVersion();

}  // namespace quarvel
