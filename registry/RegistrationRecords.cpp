#include "registry/RegistrationRecords.h"

#include <array>
#include <utility>

namespace TVL {

namespace {

const std::array<std::pair<RegistrationRecords, const char *>, 3> names { {
    { RegistrationRecords::All, "all" },
    { RegistrationRecords::Changes, "changes" },
    { RegistrationRecords::None, "none" },
} };

} // namespace

QString registrationRecordsName(RegistrationRecords records)
{
    for (const auto &[value, name] : names) {
        if (value == records)
            return QLatin1StringView(name);
    }
    return QString();
}

std::optional<RegistrationRecords> registrationRecordsFromName(const QString &name)
{
    for (const auto &[value, word] : names) {
        if (name == QLatin1StringView(word))
            return value;
    }
    return std::nullopt;
}

} // namespace TVL
