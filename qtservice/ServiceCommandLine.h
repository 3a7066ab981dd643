#pragma once

#include <QString>
#include <QStringList>

// The service command line: one option, short or long form, with its arguments, and anywhere
// around it "--data-root DIR", which stands for the service's data-root variable, and
// "--config FILE", the configuration file the service reads instead of its own. Parsing is
// strict: an unknown option, a missing or surplus argument or a malformed one is a usage error.
struct ServiceCommandLine
{
    enum Action {
        Run,
        Exec,
        Install,
        Uninstall,
        Terminate,
        Pause,
        Resume,
        Command,
        Backup,
        Restore,
        Version,
        CheckConfig,
        Metrics,
        Lookup,
        List,
        Reload,
        ConsoleToken,
        Help,
        Invalid
    };

    Action action = Run;
    // Install: the account the service runs as; empty for the service manager's default.
    QString account;
    // Install: whether a password followed the account. The password itself is never kept.
    bool passwordGiven = false;
    // Command: the code to send.
    int code = 0;
    // Version, Lookup, List, Reload: whether the answer is wanted as JSON (--json). Version:
    // whether it was asked for as --version, which prints the version line alone and exits 0,
    // as GNU programs do.
    bool json = false;
    bool gnuVersion = false;
    // --data-root: the directory given, as typed; empty when none was.
    QString dataRoot;
    // Lookup: the radio's name as given. List: the key after which the page begins (--after),
    // empty for the first page.
    QString key;
    // List: the state asked for (--state), empty for any, and the page's length (--limit).
    QString state;
    int limit = 0;
    // --config: the configuration file given, as typed; empty when none was.
    QString configFile;
    // Backup, Restore, CheckConfig: the file as the user gave it, relative to the working
    // directory or not; empty for a configuration check of the service's own file.
    QString file;
    // Restore: whether --drop-bad-rows followed the file.
    bool dropBadRows = false;
    // Invalid: what is wrong, for the user.
    QString error;

    // arguments are the process's arguments after the program name.
    static ServiceCommandLine parse(const QStringList &arguments);
    // The help text, naming every option; program is the name the user typed.
    static QString usage(const QString &program);
    // Whether name is a POSIX user name (portable file name characters, not beginning with
    // '-', at most 32 of them), so that it cannot carry anything else into a unit file.
    static bool isValidAccount(const QString &name);
};
