#pragma once

#include <cstddef>
#include <cstdint>

namespace Bench {

// Frames the "TVLA" stream an application receives and counts its messages: RadioStatus
// messages (header "TVLA", 4, 1; 30 bytes and one per service, so 31 for the benchmark's
// radios) apart from messages with any other header. Each payload is skipped by its length.
class StatusCounter
{
public:
    // Takes the next n bytes of the stream, cut anywhere.
    void feed(const uint8_t *data, size_t n);

    uint64_t bytes() const { return byteCount; }
    // Whole RadioStatus messages taken.
    uint64_t statuses() const { return statusCount; }
    // Whole messages of any other header taken.
    uint64_t others() const { return otherCount; }

private:
    uint64_t byteCount = 0;
    uint64_t statusCount = 0;
    uint64_t otherCount = 0;
    // The header being gathered, and the payload bytes still to skip after the last one.
    uint8_t header[8] {};
    size_t headerFill = 0;
    size_t payloadLeft = 0;
};

} // namespace Bench
