// Feeds an arbitrary byte stream to the application stream reader in pieces chosen by the
// input, and checks that every byte is accounted for: what the reader reports after each piece
// must be what a plain reading of the whole stream (docs/protocol.md) finds in that prefix.
//
// Input: one byte that picks how the stream is cut, then the stream.

#include "application/ApplicationStreamReader.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace TVL;
using Event = ApplicationStreamReader::Event;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// One item of the stream: where it ends and what the reader reports for it (None for a
// NoOperation, which it takes silently).
struct Item
{
    qsizetype end;
    Event event;
    Esn esn;
    quint32 address;
};

std::vector<Item> readWhole(const quint8 *stream, qsizetype size)
{
    std::vector<Item> items;
    qsizetype at = 0;
    while (size - at >= 8) {
        const quint8 *h = stream + at;
        const int length = h[6] + 256 * h[7];
        if (std::memcmp(h, "TVLA", 4) != 0 || h[4] > 4 || length > 277) {
            at += 8;
            items.push_back({ at, Event::InvalidHeader, {}, 0 });
            continue;
        }
        if (size - at < 8 + length)
            break;
        at += 8 + length;
        Item item { at, Event::InvalidType, {}, 0 };
        if (h[4] < 4) {
            item.event = Event::VersionNotSupported;
        } else if (h[5] == 2 && length != 12) {
            item.event = Event::InvalidPayloadLength;
        } else if (h[5] == 2) {
            item.event = Event::Rediscovery;
            std::memcpy(item.esn.data(), h + 8, 8);
            item.address = h[16] | h[17] << 8 | h[18] << 16 | quint32(h[19]) << 24;
        } else if (h[5] == 3) {
            item.event = Event::None;
        }
        items.push_back(item);
    }
    return items;
}

// A small deterministic generator for the cuts.
struct Cuts
{
    quint32 state;
    quint8 mode;

    quint32 random()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    qsizetype nextPiece()
    {
        switch (mode) {
        case 0:
            return 1;
        case 1:
            return 1 + random() % 16;
        case 2:
            return 1 + random() % 300;
        default:
            return 1 << 20;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const quint8 *data, size_t size)
{
    if (size == 0)
        return 0;
    Cuts cuts { 0x9e3779b9u ^ (data[0] >> 2) ^ quint32(size) << 8, quint8(data[0] & 3) };
    const quint8 *stream = data + 1;
    const qsizetype total = qsizetype(size - 1);
    const std::vector<Item> items = readWhole(stream, total);

    ApplicationStreamReader reader;
    qsizetype fed = 0; // bytes given to the reader
    qsizetype taken = 0; // bytes of the items it has handed out or skipped
    std::size_t item = 0;
    bool timeoutReported = false;
    while (fed < total) {
        const qsizetype piece = std::min(cuts.nextPiece(), total - fed);
        reader.append(reinterpret_cast<const char *>(stream + fed), piece);
        fed += piece;
        timeoutReported = false;

        for (;;) {
            const Event event = reader.next();
            while (
                item < items.size() && items[item].event == Event::None && items[item].end <= fed)
                taken = items[item++].end;
            if (event == Event::None) {
                require(item == items.size() || items[item].end > fed);
                break;
            }
            require(item < items.size() && items[item].end <= fed);
            require(event == items[item].event);
            if (event == Event::Rediscovery) {
                require(reader.rediscoveryEsn() == items[item].esn);
                require(reader.rediscoveryAddress() == items[item].address);
            } else {
                require(!ApplicationStreamReader::eventText(event).isEmpty());
            }
            taken = items[item++].end;
            require(reader.bufferedBytes() >= 0 && reader.bufferedBytes() <= fed);
            require(reader.bufferedBytes() == fed - taken);
        }
        require(reader.bufferedBytes() == fed - taken);
        require(reader.hasIncompleteMessage() == (reader.bufferedBytes() > 0));

        for (quint32 calls = cuts.random() % 3; calls > 0; --calls) {
            const bool reported = reader.timeOut();
            require(reported == (!timeoutReported && reader.hasIncompleteMessage()));
            timeoutReported = timeoutReported || reported;
        }
    }
    require(item == items.size());
    require(taken + reader.bufferedBytes() == total);
    return 0;
}
