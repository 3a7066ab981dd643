/*
 * Reads the simulator's command line into RadioOptions and computes each radio's ESN, SUID and
 * address from it. parse() goes from general to dependent values: the count and format version
 * come first because the checks on the bases need them, and the service port comes before the
 * probe port that defaults to it. The first problem is reported and ends the parsing. Options that
 * pass let esnOf, suidOf and addressOf add any index from 0 to count - 1 without running out of
 * range.
 */
#include "RadioOptions.h"

#include "ToolArguments.h"
#include "ToolCommandLine.h"
#include "base/IdentifierText.h"

namespace TVL {

namespace {

// Converted with fromLatin1 in parse(), so a character outside Latin-1 would come out garbled in
// the help.
const char Description[]
    = "Simulates radios that register with a Tavelle service over UDP.\n"
      "\n"
      "Each radio has its own ESN (from --esn-base, counting up) and its own address (from\n"
      "--address-base, counting up; the 127.0.0.0/8 loopback range unless a base outside it\n"
      "is given). It registers, checks every acknowledgement (17 bytes, its ESN, its\n"
      "version), renews a secondary registration every 10 s, registers again when probed,\n"
      "and deregisters on SIGINT, SIGTERM or when --duration runs out. A summary goes to\n"
      "standard output at the end; the exit code is 1 when an acknowledgement was missing or\n"
      "wrong.\n"
      "\n"
      "Probes: the service sends a Discovery to a radio's address at the service's own\n"
      "port, so a radio hears it only where it can bind that address and port. On the\n"
      "service's own host the port is the service's, and probes land on the service's own\n"
      "socket. To answer probes, run the simulator on another host or in a network\n"
      "namespace of its own, for example (as root):\n"
      "\n"
      "  ip netns add radios\n"
      "  ip link add tvl-host type veth peer name tvl-radios netns radios\n"
      "  ip addr add 10.99.0.1/24 dev tvl-host && ip link set tvl-host up\n"
      "  for i in $(seq 2 101); do ip -n radios addr add 10.99.0.$i/24 dev tvl-radios; done\n"
      "  ip -n radios link set tvl-radios up\n"
      "  ip netns exec radios tvl-radio --host 10.99.0.1 --address-base 10.99.0.2 --count 100\n"
      "\n"
      "and remove it with 'ip netns del radios'. Use such addresses only on a namespace you\n"
      "made on your own machine.";

// Reads the bytes as a big-endian number: 01 02 gives 0x0102, or 258. More than 8 bytes would push
// the first ones out of the quint64.
quint64 toNumber(const quint8 *bytes, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// The inverse of toNumber, filled from the last byte backwards. Bits of value above size bytes are
// dropped, so the caller has to make sure the number fits.
void fromNumber(quint64 value, quint8 *bytes, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        bytes[i] = quint8(value);
        value >>= 8;
    }
}

bool isLoopback(quint32 address)
{
    return address >> 24 == 127;
}

} // namespace

// Adding to the whole number carries across bytes: a base ending in 00 FF gives radio 1 an ESN
// ending in 01 00.
Esn RadioOptions::esnOf(int radio) const
{
    Esn esn;
    fromNumber(toNumber(esnBase.data(), 8) + quint64(radio), esn.data(), 8);
    return esn;
}

Suid RadioOptions::suidOf(int radio) const
{
    Suid suid {};
    // The sum has to stay within 56 bits, as fromNumber would drop the carry and start again at
    // zero; parse() refuses a base for which that could happen.
    if (suidBase)
        fromNumber(toNumber(suidBase->data(), 7) + quint64(radio), suid.data(), 7);
    return suid;
}

quint32 RadioOptions::addressOf(int radio) const
{
    // With oneAddress the index plays no part, which is why the range checks in parse() count a
    // single address then.
    return oneAddress ? addressBase : addressBase + quint32(radio);
}

std::optional<RadioOptions> RadioOptions::parse(const QStringList &arguments, int &exitCode)
{
    ToolCommandLine commandLine(
        QStringLiteral("tvl-radio"), QString::fromLatin1(Description), exitCode);
    QCommandLineParser &parser = commandLine.parser;
    // Takes the names -v and --version for the program's own version, so the datagram format has
    // to be chosen with --format-version.
    const QCommandLineOption programVersion = parser.addVersionOption();
    const QCommandLineOption host(QStringLiteral("host"),
        QStringLiteral("Service address (default 127.0.0.1)."), QStringLiteral("address"));
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("Service registration port (default: radioRegistrationPort of the "
                       "service's tvl.cfg, else 9361)."),
        QStringLiteral("port"));
    const QCommandLineOption dataRoot = ToolCommandLine::dataRootOption();
    // The ranges in these help texts are text only. The limits that hold are the arguments of
    // readNumber further down, so a changed limit has to be changed in both places and in the
    // error text.
    const QCommandLineOption count(QStringLiteral("count"),
        QStringLiteral("Number of radios, 1 to 65536 (default 1)."), QStringLiteral("N"));
    const QCommandLineOption esnBase(QStringLiteral("esn-base"),
        QStringLiteral("ESN of the first radio, 16 hexadecimal digits (default "
                       "0000000000000001)."),
        QStringLiteral("HEX16"));
    const QCommandLineOption suidBase(QStringLiteral("suid-base"),
        QStringLiteral("SUID of the first radio, 14 hexadecimal digits (default all zero; "
                       "needs --format-version 2 or 3)."),
        QStringLiteral("HEX14"));
    const QCommandLineOption services(QStringLiteral("services"),
        QStringLiteral("Service codes of every radio, separated by commas (default none)."),
        QStringLiteral("list"));
    const QCommandLineOption addressBase(QStringLiteral("address-base"),
        QStringLiteral("Address of the first radio (default 127.0.0.10)."),
        QStringLiteral("address"));
    const QCommandLineOption oneAddress(QStringLiteral("one-address"),
        QStringLiteral("Send every radio from the base address, each from a port of its "
                       "own. The service keeps one radio per address, so each registration "
                       "displaces the radio before it."));
    const QCommandLineOption version(QStringLiteral("format-version"),
        QStringLiteral("Format version: 1 registers with opcode 1, 2 and 3 with opcode 5 "
                       "(default 2)."),
        QStringLiteral("1|2|3"));
    const QCommandLineOption secondary(QStringLiteral("secondary"),
        QStringLiteral("Make secondary registrations (needs --format-version 3), renewed every "
                       "10 s."));
    const QCommandLineOption probePort(QStringLiteral("probe-port"),
        QStringLiteral("Port on which each radio listens for Discovery (default the "
                       "service port; when that is taken, radios listen on ports of their "
                       "own and hear no probe)."),
        QStringLiteral("port"));
    const QCommandLineOption duration(QStringLiteral("duration"),
        QStringLiteral("Deregister and exit after this many seconds (default: run until "
                       "SIGINT or SIGTERM)."),
        QStringLiteral("S"));
    const QCommandLineOption window(QStringLiteral("window"),
        QStringLiteral("Registrations awaiting acknowledgement at most at once, 1 to 1024 "
                       "(default 64)."),
        QStringLiteral("N"));
    const QCommandLineOption verbose(
        QStringLiteral("verbose"), QStringLiteral("Print every datagram sent and received."));
    // Has to come before commandLine.parse(), which reports an option the parser does not know as
    // a usage error.
    parser.addOptions({ host, port, dataRoot, count, esnBase, suidBase, services, addressBase,
        oneAddress, version, secondary, probePort, duration, window, verbose });

    if (!commandLine.parse(arguments))
        return std::nullopt;
    // ToolCommandLine::parse handles the help option but not this one. showVersion ends the
    // process with code 0, so exitCode plays no part here.
    if (parser.isSet(programVersion))
        parser.showVersion(); // prints and ends the process
    if (!parser.positionalArguments().isEmpty())
        return commandLine.unexpectedArgument(parser.positionalArguments().first());

    RadioOptions options;
    // Byte 7 is the lowest of the big-endian number, so radios count from 0000000000000001.
    // Starting at zero would give the first radio an all-zero ESN, which registeredEsn replaces
    // with one made from the SUID in versions 2 and 3.
    options.esnBase[7] = 1;
    // The chain stops at the first reader that fails, so one error is printed. Options not given
    // keep the defaults of RadioOptions, except the port, which then comes from the configuration.
    if (!commandLine.readHost(host, options.host)
        || !commandLine.readServicePort(
            port, dataRoot, QStringLiteral("radioRegistrationPort"), options.port)
        || !commandLine.readNumber(
            count, 1, 65536, options.count, QStringLiteral("a number from 1 to 65536"))
        || !commandLine.readNumber(version, 1, 3, options.version, QStringLiteral("1, 2 or 3")))
        return std::nullopt;
    if (parser.isSet(esnBase)) {
        const std::optional<Esn> value = parseEsn(parser.value(esnBase));
        if (!value)
            return commandLine.invalidValue(
                esnBase, QStringLiteral("an ESN (exactly 16 hexadecimal digits)"));
        options.esnBase = *value;
    }
    // Compares the base with the highest one possible, because base + count - 1 could itself wrap.
    // For two radios that limit is FFFFFFFFFFFFFFFE; a single radio may have any ESN.
    if (toNumber(options.esnBase.data(), 8) > ~quint64(0) - quint64(options.count - 1))
        return commandLine.usageError(
            QStringLiteral("%1 radios from ESN %2 run past FFFFFFFFFFFFFFFF")
                .arg(options.count)
                .arg(esnToString(options.esnBase)));
    if (parser.isSet(suidBase)) {
        if (options.version == 1)
            return commandLine.usageError(
                QStringLiteral("--suid-base needs --format-version 2 or 3: a "
                               "version 1 registration carries no "
                               "SUID"));
        const std::optional<Suid> value = parseSuid(parser.value(suidBase));
        if (!value)
            return commandLine.invalidValue(
                suidBase, QStringLiteral("a SUID (exactly 14 hexadecimal digits)"));
        // 2 to the power 56 is one past the highest SUID, so the limit for one radio is
        // FFFFFFFFFFFFFF and for two FFFFFFFFFFFFFE.
        if (toNumber(value->data(), 7) > (quint64(1) << 56) - quint64(options.count))
            return commandLine.usageError(
                QStringLiteral("%1 radios from SUID %2 run past FFFFFFFFFFFFFF")
                    .arg(options.count)
                    .arg(parser.value(suidBase)));
        options.suidBase = *value;
    }
    if (parser.isSet(services)) {
        // An empty value, as in "--services=", is accepted and means no services, the same as
        // leaving the option out.
        const std::optional<std::vector<quint8>> value = parseServices(parser.value(services));
        if (!value)
            return commandLine.invalidValue(services,
                QStringLiteral("a list of at most 255 codes from 0 to 255 separated by commas"));
        options.services = *value;
    }
    // Needed before the address checks, which depend on whether the radios share one address.
    options.oneAddress = parser.isSet(oneAddress);
    if (parser.isSet(addressBase)) {
        const std::optional<quint32> value = parseIPv4(parser.value(addressBase));
        if (!value || *value == 0 || *value >= 0xE0000000)
            return commandLine.invalidValue(
                addressBase, QStringLiteral("a dotted IPv4 unicast address"));
        options.addressBase = *value;
    }
    if (options.addressBase > 0xDFFFFFFF - quint32(options.oneAddress ? 0 : options.count - 1))
        return commandLine.usageError(
            QStringLiteral("%1 radios from %2 run past the unicast addresses")
                .arg(options.count)
                .arg(ipv4ToString(options.addressBase)));
    // A loopback base keeps every radio on this machine.
    if (isLoopback(options.addressBase) && !isLoopback(options.addressOf(options.count - 1)))
        return commandLine.usageError(QStringLiteral("%1 radios from %2 leave 127.0.0.0/8")
                                          .arg(options.count)
                                          .arg(ipv4ToString(options.addressBase)));
    options.secondary = parser.isSet(secondary);
    if (options.secondary && options.version != 3)
        return commandLine.usageError(QStringLiteral("--secondary needs --format-version 3"));
    // readPort leaves its target alone when the option is absent, so the default must be in place
    // first. It is the port already resolved above, from --port or tvl.cfg.
    options.probePort = options.port;
    // The duration starts at 1 because 0 is the stored value for running until a signal; it cannot
    // be typed.
    if (!commandLine.readPort(probePort, options.probePort)
        || !commandLine.readNumber(duration, 1, 31536000, options.duration,
            QStringLiteral("a number of seconds from 1 to 31536000"))
        || !commandLine.readNumber(
            window, 1, 1024, options.window, QStringLiteral("a number from 1 to 1024")))
        return std::nullopt;
    // Kept apart from the number, as a --probe-port equal to the service port would otherwise look
    // like the default.
    options.probePortGiven = parser.isSet(probePort);
    options.verbose = parser.isSet(verbose);
    return options;
}

} // namespace TVL
