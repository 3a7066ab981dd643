#pragma once

#include "base/RadioEntry.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace TVL {

// What tvl-radio was asked to simulate, read from its command line.
struct RadioOptions
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 9361;
    int count = 1;
    // Radio i has the ESN esnBase + i (the 8 bytes read as one big-endian number), the SUID
    // suidBase + i likewise (all zero without --suid-base) and the address addressBase + i.
    Esn esnBase {};
    std::optional<Suid> suidBase;
    std::vector<quint8> services;
    quint32 addressBase = 0x7F00000A; // 127.0.0.10
    // All radios on addressBase, each on a port of its own.
    bool oneAddress = false;
    int version = 2;
    bool secondary = false;
    // Where each radio listens for Discovery; the service port unless given.
    quint16 probePort = 0;
    bool probePortGiven = false;
    // Seconds to run before deregistering and exiting; 0 runs until SIGINT or SIGTERM.
    int duration = 0;
    // Registrations awaiting their acknowledgement at most at once.
    int window = 64;
    bool verbose = false;

    Esn esnOf(int radio) const;
    Suid suidOf(int radio) const;
    quint32 addressOf(int radio) const;

    // Parses the arguments (program name first). Returns the options, or nothing when the
    // program is to end: the help or version was printed (exitCode 0), or a usage error was
    // reported on standard error (exitCode 2).
    static std::optional<RadioOptions> parse(const QStringList &arguments, int &exitCode);
};

} // namespace TVL
