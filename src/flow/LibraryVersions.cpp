/*
 * Takes hypre's version from a header macro and asks the MPI library for its own at run time.
 */
#include "flow/LibraryVersions.h"

#include <HYPRE_config.h>
#include <mpi.h>

namespace quarvel {

const char* HypreVersion() { return HYPRE_RELEASE_VERSION; }

std::string MpiLibraryVersion() {
  char text[MPI_MAX_LIBRARY_VERSION_STRING] = {};
  int length = 0;
  if (MPI_Get_library_version(text, &length) != MPI_SUCCESS) return {};
  std::string version(text, static_cast<size_t>(length));
  // Trailing padding goes, so "v4 \n" becomes "v4".
  while (!version.empty() && (version.back() == '\0' || version.back() == '\n' || version.back() == ' '))
    version.pop_back();
  return version;
}

}  // namespace quarvel
