/*
 * Builds and reads the datagrams byte by byte at fixed offsets: magic at 0, version at 4, ESN at 5
 * to 12, opcode at 13. The radio's index travels in the last four ESN bytes, so ackedRadio()
 * undoes what writeRegistration() wrote.
 */
#include "RadioWire.h"

#include <cstring>

namespace Bench::RadioWire {

namespace {

constexpr uint8_t Magic[4] = { 'T', 'V', 'L', 'S' };
// The ESN of radio i is this prefix and i big-endian, so ESN order is index order.
constexpr uint8_t EsnPrefix[4] = { 0xBE, 0x4E, 0xC4, 0x00 };
constexpr uint8_t OpcodeRegistration = 1;
constexpr uint8_t OpcodeAck = 2;

} // namespace

void writeRegistration(uint8_t *out, uint32_t i)
{
    std::memcpy(out, Magic, 4);
    out[4] = 1;
    std::memcpy(out + 5, EsnPrefix, 4);
    // Radio 258 is written as 0, 0, 1, 2.
    out[9] = uint8_t(i >> 24);
    out[10] = uint8_t(i >> 16);
    out[11] = uint8_t(i >> 8);
    out[12] = uint8_t(i);
    out[13] = OpcodeRegistration;
    out[14] = 2;
    out[15] = 0;
    out[16] = 1;
    out[17] = 1;
}

std::optional<uint32_t> ackedRadio(const uint8_t *data, size_t size)
{
    // The size is tested first, so the fixed offsets are read only from a datagram that has them.
    if (size != AckSize || std::memcmp(data, Magic, 4) != 0 || data[13] != OpcodeAck
        || std::memcmp(data + 5, EsnPrefix, 4) != 0)
        return std::nullopt;
    return (uint32_t(data[9]) << 24) | (uint32_t(data[10]) << 16) | (uint32_t(data[11]) << 8)
        | uint32_t(data[12]);
}

bool writeAck(uint8_t *out, const uint8_t *registration, size_t size)
{
    if (size < 16 || std::memcmp(registration, Magic, 4) != 0)
        return false;
    std::memcpy(out, registration, 13);
    out[13] = OpcodeAck;
    out[14] = 1;
    out[15] = 0;
    out[16] = 0;
    return true;
}

} // namespace Bench::RadioWire
