/*
 * Parses a tool's arguments, checks option values and turns what is wrong into a message and an
 * exit code. A tool adds its options to the parser, calls parse() and then the readers, stopping
 * at the first false. Errors meet in usageError, which sets the caller's exit code through the
 * reference held here.
 */
#include "ToolCommandLine.h"

#include "ServiceConfiguration.h"
#include "ToolArguments.h"

namespace TVL {

// The help option comes out of parser, so parser must stay declared before helpOption in the
// class: members are initialized in declaration order. exitCode is kept as a reference, so the
// caller's variable must outlive this object.
ToolCommandLine::ToolCommandLine(const QString &tool, const QString &description, int &exitCode)
    : tool(tool), exitCode(exitCode), helpOption(parser.addHelpOption())
{
    parser.setApplicationDescription(description);
}

bool ToolCommandLine::parse(const QStringList &arguments)
{
    // QCommandLineParser::parse only reports, where process() would end the program itself. An
    // unknown option next to --help is therefore a usage error, not a request for help.
    if (!parser.parse(arguments)) {
        usageError(parser.errorText());
        return false;
    }
    if (parser.isSet(helpOption)) {
        printOut(parser.helpText());
        exitCode = 0;
        return false;
    }
    return true;
}

QCommandLineOption ToolCommandLine::dataRootOption()
{
    return QCommandLineOption(QStringLiteral("data-root"),
        QStringLiteral("Data root whose Kestrane/Tavelle/tvl.cfg gives the port (default "
                       "$TAVELLE_DATA_ROOT, else /var/lib)."),
        QStringLiteral("folder"));
}

// The returned nullopt converts to any std::optional, so a parsing function can report and leave
// in one return statement.
std::nullopt_t ToolCommandLine::usageError(const QString &text)
{
    // Both values go in with one arg() call, so a "%1" typed by the operator inside text is not
    // taken for a placeholder.
    printError(QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(tool, text));
    exitCode = 2;
    return std::nullopt;
}

std::nullopt_t ToolCommandLine::invalidValue(
    const QCommandLineOption &option, const QString &expected)
{
    return usageError(QStringLiteral("--%1 '%2' is not %3")
                          .arg(option.names().first(), parser.value(option), expected));
}

std::nullopt_t ToolCommandLine::unexpectedArgument(const QString &argument)
{
    return usageError(QStringLiteral("unexpected argument '%1'").arg(argument));
}

bool ToolCommandLine::readHost(const QCommandLineOption &option, QString &host)
{
    if (!parser.isSet(option))
        return true;
    host = parser.value(option);
    // "--host=" counts as set but has an empty value.
    if (host.isEmpty()) {
        usageError(QStringLiteral("--%1 needs a host name or address").arg(option.names().first()));
        return false;
    }
    return true;
}

bool ToolCommandLine::readPort(const QCommandLineOption &option, quint16 &port)
{
    if (!parser.isSet(option))
        return true;
    const std::optional<quint16> value = parsePort(parser.value(option));
    if (!value) {
        invalidValue(option, QStringLiteral("a port from 1 to 65535"));
        return false;
    }
    port = *value;
    return true;
}

bool ToolCommandLine::readServicePort(const QCommandLineOption &portOption,
    const QCommandLineOption &dataRootOption, const QString &key, quint16 &port)
{
    // A given port wins outright: the configuration is not read and the data root is not checked.
    if (parser.isSet(portOption))
        return readPort(portOption, port);
    const QString root = parser.value(dataRootOption);
    // An empty root would make ServiceConfiguration fall back to the environment, so one given
    // explicitly as empty is reported instead.
    if (parser.isSet(dataRootOption) && root.isEmpty()) {
        usageError(QStringLiteral("--%1 needs a folder").arg(dataRootOption.names().first()));
        return false;
    }
    const ServiceConfiguration configuration(root);
    port = configuration.port(key);
    // Text that is no number ends up here, and so does 65536, whose low 16 bits are 0.
    if (port == 0) {
        usageError(QStringLiteral("%1 gives %2 no port number; give --%3")
                       .arg(configuration.path(), key, portOption.names().first()));
        return false;
    }
    return true;
}

bool ToolCommandLine::readNumber(const QCommandLineOption &option, int minimum, int maximum,
    int &number, const QString &expected)
{
    if (!parser.isSet(option))
        return true;
    const std::optional<qint64> value = parseNumber(parser.value(option), minimum, maximum);
    if (!value) {
        invalidValue(option, expected);
        return false;
    }
    // The bounds are ints, so an accepted value fits an int.
    number = int(*value);
    return true;
}

} // namespace TVL
