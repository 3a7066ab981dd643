#pragma once

#include "base/RadioEntry.h"

#include <QString>

namespace TVL {

// The sixteen upper-case hexadecimal digits of the ESN, byte 0 first. Memoised per thread, since
// the same radios are logged again and again.
QString esnToString(const Esn &esn);

// "{WACN: 0x%1, System: 0x%2, Unit: 0x%3}" with the 20, 12 and 24 bit fields in upper-case
// hexadecimal without leading zeros.
QString suidToString(const Suid &suid);

// The same two texts as bytes written at out, for records built without a QString; each
// returns the end of what it wrote, at most EsnTextLength and SuidTextMaxLength bytes.
constexpr qsizetype EsnTextLength = 16;
constexpr qsizetype SuidTextMaxLength = 46;
char *writeEsnText(char *out, const Esn &esn);
char *writeSuidText(char *out, const Suid &suid);

// How many texts the cache holds at most (a power of two). Any sender can name ESNs, so a new
// text replaces an older one rather than the cache growing with whatever arrives.
constexpr qsizetype EsnTextCacheLimit = 65536;

// Texts held by this thread's cache (for tests).
qsizetype esnTextCacheSize();

} // namespace TVL
