#pragma once

#include "base/HostAddress.h"
#include "base/IdentifierText.h"

#include <QString>

#include <optional>

namespace TVL {

// Which of the records "Radio ... registered with address ..." and "... deregistered from
// address ..." go to the log (tvl.cfg's logRegistrations). At the renewal rate of a large
// site they are most of the journal; a record left out is still counted in the metrics.
enum class RegistrationRecords {
    // Every record, as the service has always written them.
    All,
    // Those of a registration that changes what the record shows (address, SUID, services) or
    // the radio's state, and every deregistration; a renewal that changes nothing is left out.
    Changes,
    // None of them.
    None,
};

// The longest record "Radio %1 with SUID %2 registered with address %3" or "Radio %1 with SUID
// %2 deregistered from address %3" can be, in bytes.
constexpr qsizetype RegistrationRecordMaxLength
    = 6 + EsnTextLength + 11 + SuidTextMaxLength + 27 + HostAddress::MaxTextLength;
// Writes one of those two records in UTF-8 at out and returns the end of what it wrote. One of
// them is logged for every registration: written as bytes it costs a fraction of what building
// a QString and converting it back for the log does.
char *writeRegistrationRecord(
    char *out, const Esn &esn, const Suid &suid, HostAddress address, bool deregistered);

// The setting's word in tvl.cfg.
QString registrationRecordsName(RegistrationRecords records);
// The setting a word names; nothing when it names none.
std::optional<RegistrationRecords> registrationRecordsFromName(const QString &name);

} // namespace TVL
