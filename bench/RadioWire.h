#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The few "TVLS" datagrams the benchmark's radios exchange with the service (docs/protocol.md).
// Radio i has a fixed ESN and a loopback address of its own, both derived from i, so an
// acknowledgement names its radio without any lookup table.
namespace Bench::RadioWire {

// A version-1 Registration with one service byte (1): 16 header bytes, serviceCount, service.
constexpr size_t RegistrationSize = 18;
// A RegistrationAck: 16 header bytes and one payload byte.
constexpr size_t AckSize = 17;
// Radio addresses run from 127.1.0.0 upwards and must stay below 127.255.255.255.
constexpr uint32_t MaxRadios = 16000000;

// Radio i's IPv4 address in host byte order: 127.1.0.0 + i.
constexpr uint32_t radioAddress(uint32_t i)
{
    return 0x7F010000u + i;
}

// Writes radio i's Registration into out (RegistrationSize bytes).
void writeRegistration(uint8_t *out, uint32_t i);

// The radio an acknowledgement is for, when data is a RegistrationAck to one of our radios.
std::optional<uint32_t> ackedRadio(const uint8_t *data, size_t size);

// Writes into out (AckSize bytes) the acknowledgement of a registration datagram, as the
// service would: same version and ESN, opcode 2, payload 0. False when registration is no
// registration (too short, or not "TVLS").
bool writeAck(uint8_t *out, const uint8_t *registration, size_t size);

} // namespace Bench::RadioWire
