/*
 * Writes registration log records as bytes into a caller's buffer, and converts the logging
 * setting to and from its word through one shared table.
 */
#include "registry/RegistrationRecords.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace TVL {

namespace {

const std::array<std::pair<RegistrationRecords, const char *>, 3> names { {
    { RegistrationRecords::All, "all" },
    { RegistrationRecords::Changes, "changes" },
    { RegistrationRecords::None, "none" },
} };

constexpr std::string_view radioWord = "Radio ";
constexpr std::string_view suidWords = " with SUID ";
constexpr std::string_view registeredWords = " registered with address ";
constexpr std::string_view deregisteredWords = " deregistered from address ";
// Ties the header's literal lengths 6, 11 and 27 to the words above, so rewording one to a
// different maximum stops the build. The 27 is the deregistered phrase; the registered one takes
// 25.
static_assert(RegistrationRecordMaxLength
    == qsizetype(radioWord.size() + EsnTextLength + suidWords.size() + SuidTextMaxLength
        + std::max(registeredWords.size(), deregisteredWords.size()) + HostAddress::MaxTextLength));

} // namespace

// The caller provides RegistrationRecordMaxLength bytes at out. Each piece starts where the
// previous one ended.
char *writeRegistrationRecord(
    char *out, const Esn &esn, const Suid &suid, HostAddress address, bool deregistered)
{
    const std::string_view action = deregistered ? deregisteredWords : registeredWords;
    out = std::copy(radioWord.begin(), radioWord.end(), out);
    out = writeEsnText(out, esn);
    out = std::copy(suidWords.begin(), suidWords.end(), out);
    out = writeSuidText(out, suid);
    out = std::copy(action.begin(), action.end(), out);
    return address.writeText(out);
}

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
        // The match is exact and case-sensitive: "changes" gives Changes, while "Changes" gives
        // nullopt.
        if (name == QLatin1StringView(word))
            return value;
    }
    return std::nullopt;
}

} // namespace TVL
