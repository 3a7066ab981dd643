#pragma once

#include "base/RadioEntry.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace TVL {

// What tvl-watch was asked to do, read from its command line.
struct WatchOptions
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 9361;
    // The initial dump is what arrives until the stream has been quiet this long.
    int settleMs = 300;
    bool follow = false;
    bool json = false;
    // The initial registry as counts by availability instead of one line per radio.
    bool summary = false;

    // Only the radios that match every filter given are shown (and counted).
    std::optional<Esn> esn;
    std::optional<quint32> address;
    std::optional<quint8> availability;

    // --rediscover ESN ADDRESS.
    struct Rediscovery
    {
        Esn esn {};
        quint32 address = 0;
    };
    std::optional<Rediscovery> rediscover;

    // Parses the arguments (program name first). Returns the options, or nothing when the
    // program is to end: the help or version was printed (exitCode 0), or a usage error was
    // reported on standard error (exitCode 2).
    static std::optional<WatchOptions> parse(const QStringList &arguments, int &exitCode);
};

} // namespace TVL
