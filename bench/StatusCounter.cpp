/*
 * Counts the messages of a byte stream without keeping their payloads. feed() carries its place
 * between calls in headerFill and payloadLeft, of which at most one is nonzero when it returns.
 */
#include "StatusCounter.h"

#include <algorithm>
#include <cstring>

namespace Bench {

namespace {

constexpr uint8_t StatusHeader[6] = { 'T', 'V', 'L', 'A', 4, 1 };
constexpr size_t HeaderSize = 8;

size_t lengthField(const uint8_t *header)
{
    // Low byte first: 0x02 then 0x01 gives 2 + 256 = 258.
    return size_t(header[6]) | size_t(header[7]) << 8;
}

} // namespace

void StatusCounter::feed(const uint8_t *data, size_t n)
{
    byteCount += n;
    while (n > 0) {
        if (payloadLeft > 0) {
            const size_t take = std::min(payloadLeft, n);
            payloadLeft -= take;
            data += take;
            n -= take;
            continue;
        }
        // Whole status messages in place are the common case of a busy stream.
        if (headerFill == 0 && n >= HeaderSize
            && std::memcmp(data, StatusHeader, sizeof StatusHeader) == 0
            && n >= HeaderSize + lengthField(data)) {
            ++statusCount;
            const size_t size = HeaderSize + lengthField(data);
            data += size;
            n -= size;
            continue;
        }
        // Reached with no payload left to skip. With 3 header bytes held and 10 given, 5 complete
        // the header and the other 5 go round the loop again.
        const size_t take = std::min(sizeof header - headerFill, n);
        std::memcpy(header + headerFill, data, take);
        headerFill += take;
        data += take;
        n -= take;
        if (headerFill < sizeof header)
            break;
        headerFill = 0;
        payloadLeft = lengthField(header);
        if (std::memcmp(header, StatusHeader, sizeof StatusHeader) == 0)
            ++statusCount;
        else
            ++otherCount;
    }
}

} // namespace Bench
