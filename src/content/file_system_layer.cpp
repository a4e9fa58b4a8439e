#include "content/file_system_layer.h"

int FileSystemLayer::ReservedOpen(const std::string&) { return -1; }
int FileSystemLayer::ReservedClose(const std::string&) { return -1; }
int FileSystemLayer::ReservedRead(uint32_t, void*, uint32_t) { return -1; }
int FileSystemLayer::ReservedWrite(uint32_t, const void*, uint32_t) { return -1; }
int FileSystemLayer::ReadFullBlk(uint32_t, RingBuffer&) { return -1; }
int FileSystemLayer::ReservedFlush(uint32_t, const void*, uint32_t) { return -1; }
