#include "base/IdentifierText.h"

#include <cstring>
#include <vector>

namespace TVL {

namespace {

// The cache is direct-mapped: each ESN has one slot, picked by a hash of its bytes, and a new
// text takes the slot of whatever was there. It never holds more than EsnTextCacheLimit texts,
// and remembering one costs no allocation but the text's own.
struct CachedText
{
    Esn esn {};
    QString text; // null while the slot is empty
};

size_t slotOf(const Esn &esn)
{
    quint64 v;
    std::memcpy(&v, esn.data(), sizeof v);
    // A 64-bit mix (from splitmix64) so that ESNs differing in any byte spread over the slots.
    v ^= v >> 30;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 27;
    v *= 0x94d049bb133111ebULL;
    v ^= v >> 31;
    return size_t(v) & size_t(EsnTextCacheLimit - 1);
}

thread_local std::vector<CachedText> esnTextCache;
thread_local qsizetype esnTextCacheUsed = 0;

} // namespace

QString esnToString(const Esn &esn)
{
    if (esnTextCache.empty())
        esnTextCache.resize(size_t(EsnTextCacheLimit));
    CachedText &slot = esnTextCache[slotOf(esn)];
    if (!slot.text.isNull() && slot.esn == esn)
        return slot.text;

    char bytes[EsnTextLength];
    const QString text = QString::fromLatin1(bytes, writeEsnText(bytes, esn) - bytes);
    if (slot.text.isNull())
        ++esnTextCacheUsed;
    slot.esn = esn;
    slot.text = text;
    return text;
}

namespace {

// Upper-case hexadecimal without leading zeros ("0" for zero), written at out.
char *appendHex(char *out, uint value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char reversed[8];
    int n = 0;
    do {
        reversed[n++] = digits[value & 0x0F];
        value >>= 4;
    } while (value);
    while (n)
        *out++ = reversed[--n];
    return out;
}

} // namespace

char *writeEsnText(char *out, const Esn &esn)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (quint8 byte : esn) {
        *out++ = digits[byte >> 4];
        *out++ = digits[byte & 0x0F];
    }
    return out;
}

QString suidToString(const Suid &suid)
{
    char text[SuidTextMaxLength];
    return QString::fromLatin1(text, writeSuidText(text, suid) - text);
}

char *writeSuidText(char *out, const Suid &s)
{
    const uint wacn = uint(s[0]) << 12 | uint(s[1]) << 4 | uint(s[2]) >> 4;
    const uint system = uint(s[2] & 0x0F) << 8 | uint(s[3]);
    const uint unit = uint(s[4]) << 16 | uint(s[5]) << 8 | uint(s[6]);
    // Logged with every registration: written in one buffer rather than through arg().
    const auto put = [&out](const char *literal) {
        while (*literal)
            *out++ = *literal++;
    };
    put("{WACN: 0x");
    out = appendHex(out, wacn);
    put(", System: 0x");
    out = appendHex(out, system);
    put(", Unit: 0x");
    out = appendHex(out, unit);
    put("}");
    return out;
}

qsizetype esnTextCacheSize()
{
    return esnTextCacheUsed;
}

} // namespace TVL
