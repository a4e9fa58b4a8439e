/*
 * Builds both factory tables on the first call and reports whether registration was free of
 * conflicts.
 */
#include "protocol/packet_bodies.h"

#include "protocol/packet_factory.h"

bool RegisterPacketBodies() { return CPacketFactory::CatalogueComplete(); }
