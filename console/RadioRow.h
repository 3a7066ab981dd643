#pragma once

#include "base/RadioEntry.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace TVL {

// A radio's record as the console shows it: every identity as lower-case hexadecimal and the
// SUID also in its text form, every value a JSON string or number, so that no stored byte can
// reach a page as anything but text.
//
// {"esn":"hex16", "suid":{"wacn":"hex5","system":"hex3","unit":"hex6","text":"..."},
//  "address":"a.b.c.d"|null, "state":"Registered|Unconfirmed|Lost|Deregistered",
//  "lastContact":ms|null, "attempts":n, "services":["hex",...], "secondary":"a.b.c.d"|null}
class RadioRow
{
public:
    static QJsonObject of(const RadioEntry &radio);

    // The registration the row shows: the primary one while there is one, else the secondary.
    // (Named as a struct: the radio datagrams' opcode enumerator of the same name would hide the
    // type wherever that header comes first.)
    static const struct Registration &shown(const RadioEntry &radio);

    // The 16 lower-case hexadecimal digits of the ESN.
    static QString esnText(const Esn &esn);
    // An ESN of exactly 16 hexadecimal digits, either case; nothing for anything else.
    static std::optional<Esn> parseEsn(const QString &text);
    static QJsonObject suidObject(const Suid &suid);
    // The state's name, as the console's parameters and rows spell it.
    static QString stateName(Availability availability);
    static std::optional<Availability> parseState(const QString &name);

    // The three fields of a SUID.
    static quint32 wacnOf(const Suid &suid)
    {
        return quint32(suid[0]) << 12 | quint32(suid[1]) << 4 | suid[2] >> 4;
    }
    static quint32 systemOf(const Suid &suid) { return quint32(suid[2] & 0x0F) << 8 | suid[3]; }
    static quint32 unitOf(const Suid &suid)
    {
        return quint32(suid[4]) << 16 | quint32(suid[5]) << 8 | suid[6];
    }
};

} // namespace TVL
