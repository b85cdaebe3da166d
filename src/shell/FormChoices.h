// What the main window's choices stand for: the items of the resolution
// group and the entries of the save dialog's filter list.
#pragma once

#include <optional>

#include "export/SaveResults.h"

namespace quarvel {

// N for an item of the resolution group (0..4 -> 64..1024; no item, or any
// other, 256).
int ResolutionForItem(int itemIndex);

// The save dialog's filter list, exactly: "description|pattern|..." per entry.
extern const char* const kSaveFilter;

// The format of entry `index` (from 1, as the dialog counts) of the list;
// none for an index outside it.
std::optional<SaveFormat> SaveFormatOfFilter(int index);

}  // namespace quarvel
