/*
 * Formats radio identifiers as upper-case hexadecimal text. ESN texts are kept in a cache for each
 * thread, so lookups need no lock, while SUID texts are built anew on each call.
 */
#include "IdentifierText.h"

#include <unordered_map>

namespace TVL {

namespace {

struct EsnHash
{
    size_t operator()(const Esn &esn) const noexcept
    {
        quint64 v;
        // Copied rather than cast, which would break the alignment and aliasing rules; the byte
        // order only affects the bucket.
        std::memcpy(&v, esn.data(), sizeof v);
        // A 64-bit mix (from splitmix64) so that ESNs differing in any byte spread over buckets.
        v ^= v >> 30;
        v *= 0xbf58476d1ce4e5b9ULL;
        v ^= v >> 27;
        v *= 0x94d049bb133111ebULL;
        v ^= v >> 31;
        return size_t(v);
    }
};

thread_local std::unordered_map<Esn, QString, EsnHash> esnTextCache;

} // namespace

QString esnToString(const Esn &esn)
{
    auto found = esnTextCache.find(esn);
    if (found != esnTextCache.end())
        return found->second;

    static constexpr char digits[] = "0123456789ABCDEF";
    // Starts uninitialized, so the loop must fill all 16 characters, two for each byte.
    QString text(16, Qt::Uninitialized);
    QChar *out = text.data();
    for (quint8 byte : esn) {
        *out++ = QLatin1Char(digits[byte >> 4]);
        *out++ = QLatin1Char(digits[byte & 0x0F]);
    }
    // A full cache is emptied whole; texts already returned stay valid, as each QString holds its
    // own reference.
    if (qsizetype(esnTextCache.size()) >= EsnTextCacheLimit)
        esnTextCache.clear();
    esnTextCache.emplace(esn, text);
    return text;
}

namespace {

// Upper-case hexadecimal without leading zeros ("0" for zero), written at out.
char *appendHex(char *out, uint value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char reversed[8];
    int n = 0;
    // Tests after the first digit, so zero still gives "0". Digits come lowest first and are then
    // reversed.
    do {
        reversed[n++] = digits[value & 0x0F];
        value >>= 4;
    } while (value);
    while (n)
        *out++ = reversed[--n];
    return out;
}

} // namespace

QString suidToString(const Suid &s)
{
    // The third byte is split: its high half ends the WACN, its low half starts the system. Bytes
    // BE E0 12 34 give WACN BEE01 and system 234.
    const uint wacn = uint(s[0]) << 12 | uint(s[1]) << 4 | uint(s[2]) >> 4;
    const uint system = uint(s[2] & 0x0F) << 8 | uint(s[3]);
    const uint unit = uint(s[4]) << 16 | uint(s[5]) << 8 | uint(s[6]);
    // Logged with every registration: written in one buffer rather than through arg().
    char text[64];
    // At most 46 characters are written: 32 of literals and 5, 3 and 6 digits.
    char *out = text;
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
    return QString::fromLatin1(text, out - text);
}

qsizetype esnTextCacheSize()
{
    return qsizetype(esnTextCache.size());
}

} // namespace TVL
