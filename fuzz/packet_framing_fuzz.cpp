// Feeds bytes through the TCP stream framer, cut into segments at points taken from the
// input, and parses every framed packet (and the whole input as one datagram) through the
// header decoder and the node factory. Nothing may read past the bytes given.
#include <cstddef>
#include <cstdint>

#include "protocol/packet_factory.h"
#include "protocol/tcp_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + (data[0] | data[1] << 8) % 512;  // segment size
  data += 2;
  size -= 2;

  auto parse = [](const uint8_t* p, uint32_t n) {
    CBufferBase in(static_cast<const void*>(p), n);
    CPacketFactory::Node().RestoreNetPacket(in);
    return 0;
  };
  parse(data, static_cast<uint32_t>(size));  // as a UDP datagram

  RingBuffer stream;
  for (size_t off = 0; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    stream.Add(data + off, static_cast<uint32_t>(n));
    if (FrameTcpStream(stream, off + n < size, parse, 1u << 20) != 0) break;
  }
  return 0;
}
