// File names from a stick made text that any log or terminal can show.
#pragma once

#include <string>

namespace stick_cli {

// A name as the firmware passed it, as UTF-8 text: a name that is UTF-8 already as it is
// (a long name always is; a short name's OEM bytes only by chance, and are then shown so),
// any other with its bytes read as code page 437, the OEM code page of short names. Every
// name a log or a terminal shows goes through here, so that no name can make a JSON
// writer fail.
std::string name_as_text(const char* name);

}  // namespace stick_cli
