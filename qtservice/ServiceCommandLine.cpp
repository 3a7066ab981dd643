/*
 * Turns the process's arguments into one ServiceCommandLine value and builds the help text, both
 * from one table of options. Parsing takes the two valued options that may stand anywhere out of
 * the list, looks up the first argument left in the table, then checks the arguments after it by
 * the rules of its action. An error ends the parsing with a value that carries the Invalid action
 * and a text for the user, so a caller must look at the action before any other field.
 */
#include "qtservice/ServiceCommandLine.h"

#include "qtservice/ControlRequest.h"

#include <string_view>

namespace {

struct Option
{
    const char *shortForm;
    const char *longForm;
    // The double-dash form every GNU program takes, for the options that print and exit.
    const char *gnuForm;
    // Not unique to a row: -version, --version and --status share Version, and parse tells
    // --version from the others by the text typed.
    ServiceCommandLine::Action action;
    // For the help only, with a leading blank because usage appends it straight to the forms. What
    // is accepted is decided in parse, so a change of syntax has to be made in both places.
    const char *arguments;
    const char *help;
};

// The rows' order is the order of the help. No form may appear in two rows: the lookup in parse
// runs to the end, so the last match would win.
constexpr Option options[] = {
    { "-i", "-install", nullptr, ServiceCommandLine::Install, " [account] [password]",
        "install the systemd unit (no password needed)" },
    { "-u", "-uninstall", nullptr, ServiceCommandLine::Uninstall, "",
        "stop the service, disable its unit and remove it" },
    { "-e", "-exec", nullptr, ServiceCommandLine::Exec, "",
        "run in the foreground, log to standard error" },
    { "-t", "-terminate", nullptr, ServiceCommandLine::Terminate, "",
        "stop the service and wait until it has ended" },
    { "-p", "-pause", nullptr, ServiceCommandLine::Pause, "", "pause the running service" },
    { "-r", "-resume", nullptr, ServiceCommandLine::Resume, "", "resume the running service" },
    { "-c", "-command", nullptr, ServiceCommandLine::Command, " num",
        "send the command code num (an integer)" },
    { "-backup", "--backup", nullptr, ServiceCommandLine::Backup, " FILE",
        "copy the running service's database to the new file FILE" },
    { "-restore", "--restore", nullptr, ServiceCommandLine::Restore, " FILE [--drop-bad-rows]",
        "install the copy FILE as the database (service stopped); --drop-bad-rows leaves out "
        "the records the service cannot use instead of refusing the copy" },
    { "--copy-database", "--copy-database", nullptr, ServiceCommandLine::CopyDatabase,
        " FROM TO [--replace]",
        "copy every stored radio from the store FROM to the store TO (a file or a connection); "
        "--replace lets TO's radios be replaced" },
    { "-v", "-version", nullptr, ServiceCommandLine::Version, " [--json]",
        "print the version and the status; exits 3 when not running, 150 as a standby" },
    { "--version", "--version", nullptr, ServiceCommandLine::Version, "",
        "print the version line alone" },
    { "--status", "--status", nullptr, ServiceCommandLine::Version, " [--json]", "the same as -v" },
    { "--check-config", "--check-config", nullptr, ServiceCommandLine::CheckConfig, " [FILE]",
        "print the configuration (of FILE) and its problems; exit 1 if any" },
    { "--metrics", "--metrics", nullptr, ServiceCommandLine::Metrics, "",
        "print the running service's metrics (Prometheus text)" },
    { "--lookup", "--lookup", nullptr, ServiceCommandLine::Lookup, " ESN|SUID|ADDRESS [--json]",
        "print the running service's record of a radio; exit 1 when it is not known" },
    { "--list", "--list", nullptr, ServiceCommandLine::List,
        " [--state S] [--limit N] [--after ESN] [--json]",
        "print a page of the running service's radios in ESN order, and how to ask for the next" },
    { "--reload", "--reload", nullptr, ServiceCommandLine::Reload, " [--json]",
        "read the configuration again, as SIGHUP does, and print what changed" },
    { "--console-token", "--console-token", nullptr, ServiceCommandLine::ConsoleToken, "",
        "print the token that logs in to the web console" },
    { "-h", "-help", "--help", ServiceCommandLine::Help, "", "print this help" },
};

constexpr QLatin1StringView DataRootOption("--data-root");
constexpr QLatin1StringView ConfigOption("--config");
constexpr QLatin1StringView JsonOption("--json");
constexpr QLatin1StringView DropBadRowsOption("--drop-bad-rows");
constexpr QLatin1StringView ReplaceOption("--replace");
constexpr QLatin1StringView StateOption("--state");
constexpr QLatin1StringView LimitOption("--limit");
constexpr QLatin1StringView AfterOption("--after");

// Starts from a fresh value, so nothing read before the error, such as a data root or an account,
// reaches the caller.
ServiceCommandLine invalid(const QString &error)
{
    ServiceCommandLine commandLine;
    commandLine.action = ServiceCommandLine::Invalid;
    commandLine.error = error;
    return commandLine;
}

} // namespace

ServiceCommandLine ServiceCommandLine::parse(const QStringList &given)
{
    ServiceCommandLine commandLine;
    QStringList arguments = given;
    // The options that may stand anywhere around the one option, each with its value; an error
    // text, or empty once the option is taken out of arguments.
    const auto takeModifier = [&](QLatin1StringView name, const char *takes, QString &value) {
        const qsizetype at = arguments.indexOf(name);
        if (at < 0)
            return QString();
        // Whatever follows the name is its value, even with a leading dash. An empty value is
        // refused because an empty field means that the option was not given.
        if (at + 1 >= arguments.size() || arguments.at(at + 1).isEmpty())
            return QStringLiteral("%1 takes %2").arg(name, QLatin1StringView(takes));
        value = arguments.at(at + 1);
        // Name and value go together, so the check below can only find a second use: "--config a
        // --config b" leaves "--config b" and is refused.
        arguments.remove(at, 2);
        return arguments.contains(name) ? QStringLiteral("%1 is given twice").arg(name) : QString();
    };
    // Both calls run, left to right, before either error is looked at, and each shortens
    // arguments. "--data-root --config x" therefore takes "--config" as the directory and leaves x
    // to be looked up as the option.
    for (const QString &error : { takeModifier(DataRootOption, "a directory", commandLine.dataRoot),
             takeModifier(ConfigOption, "a file name", commandLine.configFile) }) {
        if (!error.isEmpty())
            return invalid(error);
    }
    // The action is still Run here, with the data root and configuration file taken out above
    // kept.
    if (arguments.isEmpty())
        return commandLine;

    const QString &option = arguments.first();
    const Option *found = nullptr;
    for (const Option &candidate : options) {
        if (option == QLatin1StringView(candidate.shortForm)
            || option == QLatin1StringView(candidate.longForm)
            || (candidate.gnuForm && option == QLatin1StringView(candidate.gnuForm)))
            found = &candidate;
    }
    if (!found)
        return invalid(QStringLiteral("unknown option '%1'").arg(option));
    commandLine.action = found->action;
    commandLine.gnuVersion = found->action == Version && option == QLatin1StringView("--version");
    QStringList rest = arguments.mid(1);
    // The queries take --json last, or anywhere among the list's options.
    if (found->action == Lookup || found->action == List || found->action == Reload) {
        commandLine.json = rest.removeAll(JsonOption) > 0;
        // Counted in arguments, since removeAll has already taken every copy out of rest.
        if (arguments.count(JsonOption) > 1)
            return invalid(QStringLiteral("--json is given twice"));
    }

    switch (found->action) {
    case Install:
        if (rest.size() > 2)
            return invalid(
                QStringLiteral("%1 takes at most an account and a password").arg(option));
        if (!rest.isEmpty()) {
            if (!isValidAccount(rest.first()))
                return invalid(
                    QStringLiteral("'%1' is not a valid account name").arg(rest.first()));
            commandLine.account = rest.first();
        }
        // Only the presence of a second argument is noted: "-i radio secret" gives the account
        // radio and true.
        commandLine.passwordGiven = rest.size() == 2;
        return commandLine;
    case Command: {
        if (rest.size() != 1)
            return invalid(QStringLiteral("%1 takes one command code").arg(option));
        const std::optional<int> code = ControlRequest::parseCode(rest.first());
        // The optional is tested, not its value, so the code 0 is accepted.
        if (!code)
            return invalid(QStringLiteral("'%1' is not a decimal integer").arg(rest.first()));
        commandLine.code = *code;
        return commandLine;
    }
    case Lookup:
        // Trimming serves the test alone; the key is passed on as typed, outer blanks included.
        if (rest.size() != 1 || rest.first().trimmed().isEmpty())
            return invalid(QStringLiteral("%1 takes one ESN, SUID or address").arg(option));
        commandLine.key = rest.first();
        return commandLine;
    case List:
        // Names stand at even places and their values after them, --json being gone already:
        // "--state S --limit 50" is read at i = 0 and i = 2.
        for (qsizetype i = 0; i < rest.size(); i += 2) {
            const QString &name = rest.at(i);
            if (name != StateOption && name != LimitOption && name != AfterOption)
                return invalid(QStringLiteral("%1 takes --state, --limit, --after and --json, "
                                              "not '%2'")
                                   .arg(option, name));
            // Searches from the next place on, so "--limit 5 --limit 9" is refused at i = 0, where
            // the second name is found at 2.
            if (rest.indexOf(name, i + 1) > i)
                return invalid(QStringLiteral("%1 is given twice").arg(name));
            // Catches a last name without a value, and has to come before rest.at(i + 1) is read
            // below.
            if (i + 1 >= rest.size() || rest.at(i + 1).isEmpty())
                return invalid(QStringLiteral("%1 takes a value").arg(name));
            const QString &value = rest.at(i + 1);
            if (name == StateOption) {
                commandLine.state = value;
            } else if (name == AfterOption) {
                commandLine.key = value;
            } else {
                const std::optional<int> limit = ControlRequest::parseCode(value);
                // Zero is refused, which leaves the field's default of 0 to mean that no --limit
                // was given.
                if (!limit || *limit < 1 || *limit > ControlRequest::MaximumListLimit)
                    return invalid(QStringLiteral("--limit takes a number from 1 to %1, not '%2'")
                                       .arg(ControlRequest::MaximumListLimit)
                                       .arg(value));
                commandLine.limit = *limit;
            }
        }
        return commandLine;
    case Version:
        // Comes before the --json test, which would otherwise accept "--version --json".
        if (commandLine.gnuVersion && !rest.isEmpty())
            return invalid(QStringLiteral("--version takes no argument"));
        if (rest.size() == 1 && rest.first() == JsonOption) {
            commandLine.json = true;
            return commandLine;
        }
        if (!rest.isEmpty())
            return invalid(QStringLiteral("%1 takes only --json").arg(option));
        return commandLine;
    case Restore:
        // The file must come first. Any other pair falls through to the check shared with Backup,
        // which refuses it for not being exactly one argument.
        if (rest.size() == 2 && rest.at(1) == DropBadRowsOption && !rest.first().isEmpty()) {
            commandLine.file = rest.first();
            commandLine.dropBadRows = true;
            return commandLine;
        }
        [[fallthrough]];
    case Backup:
        if (rest.size() != 1 || rest.first().isEmpty())
            return invalid(QStringLiteral("%1 takes one file name").arg(option));
        commandLine.file = rest.first();
        return commandLine;
    case CopyDatabase: {
        // --replace may stand before, between or after the two stores, as it is taken out before
        // they are counted.
        commandLine.replace = rest.removeAll(ReplaceOption) > 0;
        if (rest.size() != 2 || rest.first().isEmpty() || rest.last().isEmpty())
            return invalid(QStringLiteral("%1 takes two stores, FROM and TO, and at most "
                                          "--replace")
                               .arg(option));
        commandLine.file = rest.first();
        commandLine.target = rest.last();
        return commandLine;
    }
    case CheckConfig:
        if (rest.size() > 1 || (rest.size() == 1 && rest.first().isEmpty()))
            return invalid(QStringLiteral("%1 takes at most one file name").arg(option));
        // value(0) is an empty string when no file was named, which stands for the service's own
        // file. That is why an empty name typed by the user is refused above.
        commandLine.file = rest.value(0);
        return commandLine;
    // The actions without arguments, and Reload, whose --json has been taken out above. A new
    // action that takes arguments needs its own case, or they are refused here.
    default:
        if (!rest.isEmpty())
            return invalid(QStringLiteral("%1 takes no argument").arg(option));
        return commandLine;
    }
}

QString ServiceCommandLine::usage(const QString &program)
{
    QString text = QStringLiteral("Usage: %1 [option] [--data-root DIR] [--config FILE]\n"
                                  "Without an option, runs as the service under the service "
                                  "manager.\n\nOptions:\n")
                       .arg(program);
    for (const Option &option : options) {
        // An option with one form only has it as both.
        QString form = option.shortForm == std::string_view(option.longForm)
            ? QStringLiteral("  %1").arg(QLatin1StringView(option.longForm))
            : QStringLiteral("  %1, %2")
                  .arg(QLatin1StringView(option.shortForm), QLatin1StringView(option.longForm));
        if (option.gnuForm)
            form += QStringLiteral(", ") + QLatin1StringView(option.gnuForm);
        // The padding below never cuts: "  -u, -uninstall" has 16 characters and is filled to 35,
        // while a form longer than that pushes its help to the right.
        form += QLatin1StringView(option.arguments);
        // A long form keeps a blank before its help.
        text += form.leftJustified(35) + u' ' + QLatin1StringView(option.help) + u'\n';
    }
    // 36 is the table's 35 plus its blank, so these two lines align with the rows above.
    text += QStringLiteral("  --data-root DIR").leftJustified(36)
        + QStringLiteral("the data root to use, instead of the environment's, with any option\n");
    text += QStringLiteral("  --config FILE").leftJustified(36)
        + QStringLiteral("the configuration file to read instead of tvl.cfg in the data "
                         "directory, with any option\n");
    return text;
}

bool ServiceCommandLine::isValidAccount(const QString &name)
{
    if (name.isEmpty() || name.size() > 32 || name.startsWith(u'-'))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        // Compares plain ASCII ranges, as QChar's own letter test would let in letters of other
        // scripts. Blanks, line breaks, '%' and '/' are refused too.
        const bool portable = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
            || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        if (!portable)
            return false;
    }
    return true;
}
