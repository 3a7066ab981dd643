#pragma once

#include "base/RadioEntry.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace TVL {

class Registry;

// The answers to --lookup and --list, read from the registry in the service so that the
// controlling command gets one radio, or one page, and never the whole registry. An ESN and an
// address are found through the registry's indexes; a SUID, which nothing indexes, by a walk.
// Keys are written as the log writes them, so that a record can be copied from there.
class RadioLookup
{
public:
    // What a lookup names.
    struct Key
    {
        enum Kind { ByEsn, BySuid, ByAddress };
        Kind kind = ByEsn;
        Esn esn {};
        Suid suid {};
        HostAddress address;
    };

    // Sixteen hexadecimal digits (an ESN), "{WACN: 0x…, System: 0x…, Unit: 0x…}" (a SUID, the
    // braces and the blanks optional), or a dotted IPv4 address; nothing for anything else.
    static std::optional<Key> parseKey(const QString &text);
    static std::optional<Esn> parseEsn(const QString &text);
    // "registered", "unconfirmed", "lost" or "deregistered" (a record that holds a secondary
    // registration only); nothing for anything else.
    static std::optional<Availability> parseState(const QString &word);
    // The word parseState() reads for availability.
    static QString stateName(Availability availability);

    // Why the words of a lookup or list would not be understood, or empty.
    static QString keyProblem(const QString &text);
    static QString listProblem(const QString &state, const QString &after);

    // { "radios": [the records the key names, in ascending ESN order, at most MaximumRecords],
    // "more": how many more match }; the list is empty when the radio is not known. Many radios
    // can share a SUID (every radio of version 1 has the zero one), and the answer is one line
    // of bounded length.
    static QJsonObject lookup(const Registry &registry, const Key &key);
    static constexpr int MaximumRecords = 1000;
    // { "radios": [up to limit records after the ESN after (from the first when none), in
    // ascending ESN order, of the state asked for (any when none)], "next": ESN to give as
    // after for the next page, or null at the end }. A page reads at most MaximumScan records,
    // so that a rare state costs the event loop a bounded time; it may then hold fewer than
    // limit records and still have a next.
    static QJsonObject list(const Registry &registry, std::optional<Availability> state,
        const std::optional<Esn> &after, int limit);
    static constexpr int MaximumScan = 65536;

    // One record as the answers carry it.
    static QJsonObject record(const RadioEntry &radio);
    // The lines for people of an answer of lookup() or list(), each ending in a line feed;
    // program is the command's name, for the line that says how to get the next page.
    static QString text(const QJsonObject &answer, const QString &program);
};

} // namespace TVL
