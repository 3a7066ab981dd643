/*
 * Turns the command line into a WatchOptions whose combinations the client can act on without
 * checking them again. parse() declares the options, lets ToolCommandLine split the arguments,
 * then converts values one by one and tests which options may go together. The first problem ends
 * it with an empty result, which tells the caller to exit with exitCode. Names of availabilities
 * come from the same function that prints them, so input and output agree.
 */
#include "WatchOptions.h"

#include "StatusFormat.h"
#include "ToolArguments.h"
#include "ToolCommandLine.h"

namespace TVL {

namespace {

// Help text that repeats values set elsewhere: the 300 ms and port 9361 of WatchOptions, and the 5
// s and 30 s limits of WatchClient.cpp. A change there needs one here. It is read as Latin-1, so
// keep it to those characters.
const char Description[]
    = "Watches the registry of a Tavelle service as a client application does.\n"
      "\n"
      "On connecting, the service sends the status of every radio; tvl-watch prints them as\n"
      "a table sorted by ESN and exits. The stream has no end-of-registry marker: the\n"
      "registry is taken to be what arrives until the stream has been quiet for the settle\n"
      "time (--settle-time, 300 ms by default), but at most 5 s after connecting; a change\n"
      "that arrives meanwhile shows as the radio's latest state.\n"
      "\n"
      "Without --port, the port is the applicationPort of the service's tvl.cfg (in\n"
      "<data root>/Kestrane/Tavelle, the data root being --data-root, $TAVELLE_DATA_ROOT or\n"
      "/var/lib), 9361 when it has none.\n"
      "\n"
      "--esn, --address and --state show only the radios that match (all of those given);\n"
      "--summary prints how many radios there are of each availability instead.\n"
      "--follow goes on printing every change as a time-stamped line and reconnects when\n"
      "the connection drops (after 1 s, doubling to 30 s). --json writes JSON Lines instead\n"
      "(fields esn, suid, address, availability, secondary, services, and time for changes);\n"
      "the initial registry ends with the line {\"endOfRegistry\":true,\"radios\":N}.\n"
      "--rediscover ESN ADDRESS asks the service to probe the radio again and exits; the\n"
      "service acts only when the radio is Registered at that primary address, so when the\n"
      "registry it received says otherwise tvl-watch says why, sends nothing and exits 1.";

// Compares with the printed names, ignoring case, so "lost" gives Lost. Only these four values are
// tried; a new availability must be added to the list before --state accepts it. Text that matches
// none, the empty string included, gives nothing.
std::optional<quint8> parseAvailability(const QString &text)
{
    for (quint8 availability : { Deregistered, Lost, Unconfirmed, Registered }) {
        if (text.compare(availabilityName(availability), Qt::CaseInsensitive) == 0)
            return availability;
    }
    return std::nullopt;
}

} // namespace

// Every return without options relies on the ToolCommandLine helpers, which were given exitCode,
// except the version option, which ends the process here. Values are converted before combinations
// are tested, so a bad --settle-time is reported ahead of a clash between --summary and --follow.
std::optional<WatchOptions> WatchOptions::parse(const QStringList &arguments, int &exitCode)
{
    ToolCommandLine commandLine(
        QStringLiteral("tvl-watch"), QString::fromLatin1(Description), exitCode);
    QCommandLineParser &parser = commandLine.parser;
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption host(QStringLiteral("host"),
        QStringLiteral("Service host (default 127.0.0.1)."), QStringLiteral("name"));
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("Application port (default: applicationPort of the service's "
                       "tvl.cfg, else 9361)."),
        QStringLiteral("port"));
    const QCommandLineOption dataRoot = ToolCommandLine::dataRootOption();
    const QCommandLineOption esn(QStringLiteral("esn"),
        QStringLiteral("Only the radio with this ESN (16 hexadecimal digits)."),
        QStringLiteral("ESN"));
    const QCommandLineOption address(QStringLiteral("address"),
        QStringLiteral("Only the radio at this dotted IPv4 address."), QStringLiteral("address"));
    const QCommandLineOption state(QStringLiteral("state"),
        QStringLiteral("Only the radios of this availability: Registered, Unconfirmed, Lost "
                       "or Deregistered (any case)."),
        QStringLiteral("availability"));
    const QCommandLineOption summary(QStringLiteral("summary"),
        QStringLiteral("Print the number of radios of each availability, then exit."));
    const QCommandLineOption follow(
        QStringLiteral("follow"), QStringLiteral("Go on printing every change."));
    const QCommandLineOption json(QStringLiteral("json"),
        QStringLiteral("Write JSON Lines, one object per radio or "
                       "change."));
    // The range stands here, in the limits passed to readNumber() and in its error text; change
    // the three together.
    const QCommandLineOption settle(QStringLiteral("settle-time"),
        QStringLiteral("Quiet time that ends the initial registry, 1 to 60000 (default "
                       "300)."),
        QStringLiteral("ms"));
    const QCommandLineOption rediscover(QStringLiteral("rediscover"),
        QStringLiteral("Ask for the radio with this ESN (16 hexadecimal digits) at the "
                       "dotted IPv4 address that follows to be probed again, then exit."),
        QStringLiteral("ESN"));
    parser.addOptions(
        { host, port, dataRoot, follow, json, settle, esn, address, state, summary, rediscover });
    parser.addPositionalArgument(QStringLiteral("ADDRESS"),
        QStringLiteral("With --rediscover: the radio's address."), QStringLiteral("[ADDRESS]"));

    if (!commandLine.parse(arguments))
        return std::nullopt;
    if (parser.isSet(versionOption))
        parser.showVersion(); // prints and ends the process

    WatchOptions options;
    // The tests stop at the first failure, so one bad value gives one message even if several are
    // wrong.
    if (!commandLine.readHost(host, options.host)
        || !commandLine.readServicePort(
            port, dataRoot, QStringLiteral("applicationPort"), options.port)
        || !commandLine.readNumber(settle, 1, 60000, options.settleMs,
            QStringLiteral("a number of milliseconds from 1 to 60000")))
        return std::nullopt;
    options.follow = parser.isSet(follow);
    options.json = parser.isSet(json);
    options.summary = parser.isSet(summary);
    // A summary is printed once from the initial registry, while following prints single changes.
    if (options.summary && options.follow)
        return commandLine.usageError(QStringLiteral("--summary cannot be combined with --follow"));
    if (parser.isSet(esn)) {
        options.esn = parseEsn(parser.value(esn));
        if (!options.esn)
            return commandLine.invalidValue(
                esn, QStringLiteral("an ESN (exactly 16 hexadecimal digits)"));
    }
    if (parser.isSet(address)) {
        options.address = parseIPv4(parser.value(address));
        // Tests whether parsing gave a value, not whether the address is nonzero, so a parsed
        // address of 0 would serve as a filter; --rediscover refuses it below.
        if (!options.address)
            return commandLine.invalidValue(address, QStringLiteral("a dotted IPv4 address"));
    }
    if (parser.isSet(state)) {
        options.availability = parseAvailability(parser.value(state));
        if (!options.availability)
            return commandLine.invalidValue(
                state, QStringLiteral("Registered, Unconfirmed, Lost or Deregistered"));
    }

    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(rediscover)) {
        // Keeping these apart lets WatchClient send the request in place of any output of the
        // registry, and makes a failed connection end the run, since follow is false.
        // --settle-time stays allowed because the registry is still collected to check the
        // request.
        if (options.follow || options.json || options.summary || options.esn || options.address
            || options.availability)
            return commandLine.usageError(QStringLiteral(
                "--rediscover cannot be combined with --follow, --json, --summary or a filter"));
        // Within this block esn and address are the parsed values and hide the command-line
        // options of the same names.
        const std::optional<Esn> esn = parseEsn(parser.value(rediscover));
        if (!esn)
            return commandLine.usageError(
                QStringLiteral("'%1' is not an ESN (exactly 16 hexadecimal digits)")
                    .arg(parser.value(rediscover)));
        // Must precede first(), which needs a list that is not empty.
        if (positional.size() != 1)
            return commandLine.usageError(
                QStringLiteral("--rediscover needs an ESN and an address"));
        const std::optional<quint32> address = parseIPv4(positional.first());
        if (!address || *address == 0)
            return commandLine.usageError(
                QStringLiteral("'%1' is not a dotted IPv4 address").arg(positional.first()));
        options.rediscover = Rediscovery { *esn, *address };
    } else if (!positional.isEmpty()) {
        // Without --rediscover no positional argument has a meaning; only the first is reported.
        return commandLine.unexpectedArgument(positional.first());
    }
    return options;
}

} // namespace TVL
