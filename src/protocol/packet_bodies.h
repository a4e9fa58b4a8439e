#pragma once
// The node and tracker factories fill themselves from the catalogue on first use; callers
// that want the tables built before their receive path starts (the node, fuzz targets,
// tests) call this once. Calling it again is harmless.

// True when every mapping of the catalogue is in place (none was taken by another class).
bool RegisterPacketBodies();
