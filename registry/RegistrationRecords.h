#pragma once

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

// The setting's word in tvl.cfg.
QString registrationRecordsName(RegistrationRecords records);
// The setting a word names; nothing when it names none.
std::optional<RegistrationRecords> registrationRecordsFromName(const QString &name);

} // namespace TVL
