/*
 * The base ReadFullBlk refuses every block by returning -1.
 */
#include "content/file_system_layer.h"

int FileSystemLayer::ReadFullBlk(uint32_t, RingBuffer&) { return -1; }
