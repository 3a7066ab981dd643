#pragma once

// The command line of one of the tools, read with QCommandLineParser, and its usage errors
// reported the one way every tool reports them: "<tool>: <what is wrong>", a pointer to
// --help and exit code 2. The readers take an option's value only when it is set and leave
// the default alone otherwise.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>

namespace TVL {

class ToolCommandLine
{
public:
    // exitCode receives the code to end with when the tool is not to go on.
    ToolCommandLine(const QString &tool, const QString &description, int &exitCode);

    // Where the tool adds its options; the help option is there already.
    QCommandLineParser parser;

    // Parses the arguments (program name first) and prints the help when asked for it.
    // False when the tool is to end: after the help (exit code 0) or a usage error (2).
    bool parse(const QStringList &arguments);

    // --data-root, the folder below which the service's tvl.cfg is read for its port.
    static QCommandLineOption dataRootOption();

    // Reports text as a usage error (exit code 2); returns nothing, to be returned in turn.
    std::nullopt_t usageError(const QString &text);
    // "--option 'value' is not <expected>".
    std::nullopt_t invalidValue(const QCommandLineOption &option, const QString &expected);
    std::nullopt_t unexpectedArgument(const QString &argument);

    // Each false after reporting a value that is given but no good.
    bool readHost(const QCommandLineOption &option, QString &host);
    bool readPort(const QCommandLineOption &option, quint16 &port);
    // The port option's value when given, else the service's own port under key in the
    // tvl.cfg below the data root option's value (or $TAVELLE_DATA_ROOT, or /var/lib). A
    // configuration that gives 0 is reported, as no port the tool can use.
    bool readServicePort(const QCommandLineOption &portOption,
        const QCommandLineOption &dataRootOption, const QString &key, quint16 &port);
    // A decimal number from minimum to maximum; expected says so in the error.
    bool readNumber(const QCommandLineOption &option, int minimum, int maximum, int &number,
        const QString &expected);

private:
    const QString tool;
    int &exitCode;
    QCommandLineOption helpOption;
};

} // namespace TVL
