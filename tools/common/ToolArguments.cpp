/*
 * Turns command-line text into bytes and numbers, and writes text to the standard streams. A
 * refused value comes back as an empty optional and nothing is printed, so reporting is left to
 * the caller. Hexadecimal identifiers go through parseHexBytes; decimal values go through
 * parseNumber, which the address, port and service parsers call with their own ranges.
 */
#include "ToolArguments.h"

#include <QStringList>

#include <cstdio>

namespace TVL {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

template <size_t N> std::optional<std::array<quint8, N>> parseHexBytes(const QString &text)
{
    // The exact length keeps the indexing below in range: N = 7 takes 14 characters, no more and
    // no fewer.
    if (text.size() != qsizetype(2 * N))
        return std::nullopt;
    std::array<quint8, N> bytes {};
    for (size_t i = 0; i < N; ++i) {
        const int high = hexDigit(text[qsizetype(2 * i)]);
        const int low = hexDigit(text[qsizetype(2 * i + 1)]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = quint8(high << 4 | low);
    }
    return bytes;
}

// Stricter than toLongLong, which would also take a sign or surrounding spaces: "+5" and " 5" are
// refused here.
bool isDecimal(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

std::optional<Esn> parseEsn(const QString &text)
{
    return parseHexBytes<8>(text);
}

std::optional<Suid> parseSuid(const QString &text)
{
    return parseHexBytes<7>(text);
}

std::optional<quint32> parseIPv4(const QString &text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QString &part : parts) {
        // At most three digits, so "0127" or a long run of zeros is no address.
        if (part.size() > 3)
            return std::nullopt;
        const std::optional<qint64> value = parseNumber(part, 0, 255);
        if (!value)
            return std::nullopt;
        address = address << 8 | quint32(*value);
    }
    return address;
}

std::optional<quint16> parsePort(const QString &text)
{
    const std::optional<qint64> value = parseNumber(text, 1, 65535);
    if (!value)
        return std::nullopt;
    return quint16(*value);
}

std::optional<qint64> parseNumber(const QString &text, qint64 minimum, qint64 maximum)
{
    // Eighteen digits always fit a qint64.
    if (!isDecimal(text) || text.size() > 18)
        return std::nullopt;
    // Only 1 to 18 digits get this far, so the conversion cannot fail and needs no success flag.
    const qint64 value = text.toLongLong();
    if (value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

std::optional<std::vector<quint8>> parseServices(const QString &text)
{
    std::vector<quint8> services;
    if (text.isEmpty())
        return services;
    // A doubled or trailing comma, as in "1,,2", yields an empty part, which parseNumber refuses.
    // Order and duplicates are kept.
    for (const QString &part : text.split(u',')) {
        const std::optional<qint64> code = parseNumber(part, 0, 255);
        if (!code)
            return std::nullopt;
        services.push_back(quint8(*code));
    }
    // encodeRegistration writes the number of services into a single byte, so a longer list could
    // not be sent.
    if (services.size() > 255)
        return std::nullopt;
    return services;
}

QString ipv4ToString(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

QString suidToHex(const Suid &suid)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(suid.data()), qsizetype(suid.size()))
            .toHex()
            .toUpper());
}

void printOut(const QString &text)
{
    print(stdout, text);
}

void printError(const QString &text)
{
    print(stderr, text);
}

} // namespace TVL
