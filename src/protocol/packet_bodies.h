#pragma once
// Puts every packet body class into the node factory and the tracker factory.
//
// The registrations run during static initialisation of this file's object. A static
// library only contributes the objects somebody references, so a receiver that never
// names a body class could otherwise link without them and parse nothing: whoever builds a
// factory-driven receive path (the node, the embedded tracker, fuzz targets, tests) calls
// RegisterPacketBodies() once, which both links this object and makes the tables complete.
// Calling it again is harmless.

// True when every mapping is in place (none was taken by another class).
bool RegisterPacketBodies();
