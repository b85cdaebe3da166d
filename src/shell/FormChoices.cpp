/*
 * Translates positions in the resolution group and in the save dialog's filter list into the
 * values they stand for.
 */
#include "shell/FormChoices.h"

#include <iterator>

namespace quarvel {

// Each item doubles the one before. The id -1, which a button group gives when nothing is checked,
// falls to 256.
int ResolutionForItem(int itemIndex) {
  switch (itemIndex) {
    case 0: return 64;
    case 1: return 128;
    case 2: return 256;
    case 3: return 512;
    case 4: return 1024;
    default: return 256;
  }
}

const char* const kSaveFilter =
    "Complete Fracture Description (.frc)|*.frc|Elevation Data in ASCII Data Tables (.frt)|*.frt|"
    "Elevation Data in ASCII XYZZZ file (.fre)|*.fre|Elevation Data in ASCII XYZ files (.xyz)|*.xyz|"
    "Matrices Binary Data (.m2d)|*.m2d|Bitmap Images (.bmp)|*.bmp|NumPy Arrays (.npy)|*.npy|"
    "VTK Image Data for ParaView (.vti)|*.vti|Gwyddion Simple Fields (.gsf)|*.gsf";

std::optional<SaveFormat> SaveFormatOfFilter(int index) {
  // In the order of kSaveFilter's entries.
  constexpr SaveFormat kEntries[] = {SaveFormat::Frc, SaveFormat::Frt, SaveFormat::Fre,
                                     SaveFormat::Xyz, SaveFormat::M2d, SaveFormat::Bmp,
                                     SaveFormat::Npy, SaveFormat::Vti, SaveFormat::Gsf};
  // Entry 1 is kEntries[0] and entry 9 the last; 0 and 10 give none. A format added to one list
  // needs the same place in the other.
  if (index < 1 || index > static_cast<int>(std::size(kEntries))) return std::nullopt;
  return kEntries[index - 1];
}

}  // namespace quarvel
