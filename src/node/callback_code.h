#pragma once
// Names of the host callback codes (256-292), as they appear in the engine's log lines.

#include <cstdint>

// The code's name, "UNKNOW_CAllBACK_MSG" for a code outside the table.
const char* CallbackCodeName(uint32_t code);
