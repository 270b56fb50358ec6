// Which listed names can be handed back to the reader as one element of a path.
#pragma once

namespace fat {

// True when `name` names one directory entry if put after a '/': not empty, not "." or
// "..", and free of the separators '/' and '\\', control characters (below 0x20) and the
// other characters a VFAT long name may not hold (" * : < > ? |). A stick
// can hold such long names all the same; built into a path, "DIR/SONG.MP3" would open a
// file inside the folder DIR instead of the entry that was listed.
bool is_path_element(const char* name);

}  // namespace fat
