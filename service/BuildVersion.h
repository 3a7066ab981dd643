#pragma once

#include <QtGlobal>

#include <string_view>

namespace KST {

// The dotted version and the build number built into the program.
struct BuildVersion
{
    constexpr BuildVersion(
        quint16 majorVersion, quint16 minorVersion, quint16 patchVersion, quint16 buildNumber)
        : majorVersion(majorVersion),
          minorVersion(minorVersion),
          patchVersion(patchVersion),
          buildNumber(buildNumber)
    {
    }
    virtual ~BuildVersion() = default;

    quint16 majorVersion;
    quint16 minorVersion;
    quint16 patchVersion;
    quint16 buildNumber;
};

inline const BuildVersion buildVersion(1, 38, 3, 27);

} // namespace KST

namespace KSTConfig {

// Names of the build; the system shows only the display name.
struct BuildMetadata
{
    constexpr BuildMetadata(std::string_view name, std::string_view displayName,
        std::string_view buildCode, std::string_view releaseLabel)
        : name(name), displayName(displayName), buildCode(buildCode), releaseLabel(releaseLabel)
    {
    }
    virtual ~BuildMetadata() = default;

    std::string_view name;
    std::string_view displayName;
    std::string_view buildCode;
    std::string_view releaseLabel;
};

inline const BuildMetadata buildMetadata("Tavelle", "Tavelle", "TVL", "release");

} // namespace KSTConfig
