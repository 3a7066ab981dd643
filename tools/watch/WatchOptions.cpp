#include "WatchOptions.h"

#include "ToolArguments.h"
#include "ToolCommandLine.h"

namespace TVL {

namespace {

const char Description[]
    = "Watches the registry of a Tavelle service as a client application does.\n"
      "\n"
      "On connecting, the service sends the status of every radio; tvl-watch prints them as\n"
      "a table sorted by ESN and exits. The stream has no end-of-registry marker: the\n"
      "registry is taken to be what arrives until the stream has been quiet for the settle\n"
      "time (--settle-time, 300 ms by default), but at most 5 s after connecting; a change\n"
      "that arrives meanwhile shows as the radio's latest state.\n"
      "\n"
      "--follow goes on printing every change as a time-stamped line and reconnects when\n"
      "the connection drops (after 1 s, doubling to 30 s). --json writes JSON Lines instead\n"
      "(fields esn, suid, address, availability, secondary, services, and time for changes).\n"
      "--rediscover ESN ADDRESS asks the service to probe the radio again and exits; the\n"
      "service acts only when the radio is Registered at that primary address, and\n"
      "tvl-watch warns when the registry it received says otherwise.";

} // namespace

std::optional<WatchOptions> WatchOptions::parse(const QStringList &arguments, int &exitCode)
{
    ToolCommandLine commandLine(
        QStringLiteral("tvl-watch"), QString::fromLatin1(Description), exitCode);
    QCommandLineParser &parser = commandLine.parser;
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption host(QStringLiteral("host"),
        QStringLiteral("Service host (default localhost)."), QStringLiteral("name"));
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("Application port (default 9361)."), QStringLiteral("port"));
    const QCommandLineOption follow(
        QStringLiteral("follow"), QStringLiteral("Go on printing every change."));
    const QCommandLineOption json(QStringLiteral("json"),
        QStringLiteral("Write JSON Lines, one object per radio or "
                       "change."));
    const QCommandLineOption settle(QStringLiteral("settle-time"),
        QStringLiteral("Quiet time that ends the initial registry, 1 to 60000 (default "
                       "300)."),
        QStringLiteral("ms"));
    const QCommandLineOption rediscover(QStringLiteral("rediscover"),
        QStringLiteral("Ask for the radio with this ESN (16 hexadecimal digits) at the "
                       "dotted IPv4 address that follows to be probed again, then exit."),
        QStringLiteral("ESN"));
    parser.addOptions({ host, port, follow, json, settle, rediscover });
    parser.addPositionalArgument(QStringLiteral("ADDRESS"),
        QStringLiteral("With --rediscover: the radio's address."), QStringLiteral("[ADDRESS]"));

    if (!commandLine.parse(arguments))
        return std::nullopt;
    if (parser.isSet(versionOption))
        parser.showVersion(); // prints and ends the process

    WatchOptions options;
    if (!commandLine.readHost(host, options.host) || !commandLine.readPort(port, options.port)
        || !commandLine.readNumber(settle, 1, 60000, options.settleMs,
            QStringLiteral("a number of milliseconds from 1 to 60000")))
        return std::nullopt;
    options.follow = parser.isSet(follow);
    options.json = parser.isSet(json);

    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(rediscover)) {
        if (options.follow || options.json)
            return commandLine.usageError(
                QStringLiteral("--rediscover cannot be combined with --follow or --json"));
        const std::optional<Esn> esn = parseEsn(parser.value(rediscover));
        if (!esn)
            return commandLine.usageError(
                QStringLiteral("'%1' is not an ESN (exactly 16 hexadecimal digits)")
                    .arg(parser.value(rediscover)));
        if (positional.size() != 1)
            return commandLine.usageError(
                QStringLiteral("--rediscover needs an ESN and an address"));
        const std::optional<quint32> address = parseIPv4(positional.first());
        if (!address || *address == 0)
            return commandLine.usageError(
                QStringLiteral("'%1' is not a dotted IPv4 address").arg(positional.first()));
        options.rediscover = Rediscovery { *esn, *address };
    } else if (!positional.isEmpty()) {
        return commandLine.unexpectedArgument(positional.first());
    }
    return options;
}

} // namespace TVL
