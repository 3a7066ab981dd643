#pragma once

// Reading the values operators type on the tools' command lines. Every parser takes the whole
// text or nothing: a value with anything left over is refused, so a typo never becomes a
// different radio or address.

#include "base/RadioEntry.h"

#include <QString>

#include <optional>
#include <vector>

namespace TVL {

// Exactly 16 hexadecimal digits, either case, byte 0 first: the text esnToString writes.
std::optional<Esn> parseEsn(const QString &text);

// Exactly 14 hexadecimal digits: the 7 SUID bytes as they travel, byte 0 first.
std::optional<Suid> parseSuid(const QString &text);

// Dotted IPv4, four decimal numbers from 0 to 255 ("127.0.0.10"), as its 32-bit value.
std::optional<quint32> parseIPv4(const QString &text);

// A port from 1 to 65535.
std::optional<quint16> parsePort(const QString &text);

// A decimal number from minimum to maximum.
std::optional<qint64> parseNumber(const QString &text, qint64 minimum, qint64 maximum);

// Service codes separated by commas ("1,2,3"), each 0 to 255, at most 255 of them; the empty
// text is the empty list.
std::optional<std::vector<quint8>> parseServices(const QString &text);

// Dotted decimal of a 32-bit IPv4 value.
QString ipv4ToString(quint32 address);

// The 7 SUID bytes as 14 upper-case hexadecimal digits (what parseSuid reads).
QString suidToHex(const Suid &suid);

// Writes text to standard output or standard error at once, so lines reach a pipe as they
// happen.
void printOut(const QString &text);
void printError(const QString &text);

} // namespace TVL
