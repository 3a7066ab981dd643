#pragma once

#include <QString>

// The systemd unit that runs the service: Type=notify with a watchdog, restarted on failure,
// and confined as a trusted daemon (read-only system but for its data directory, no home, no
// devices, only IPv4 and Unix sockets, the system-service system calls). Every value is quoted
// and escaped as the unit syntax needs, so a path cannot break out of its line.
struct UnitFile
{
    QString description;
    // Documentation=, a URI such as "man:name(8)"; empty for none.
    QString documentation;
    // ExecStart=, an absolute path; the service runs without arguments.
    QString executable;
    // User=, validated beforehand (ServiceCommandLine::isValidAccount); empty for none.
    QString account;
    // Environment=NAME=value when value is not empty: where the service finds its data root.
    QString dataRootVariable;
    QString dataRoot;
    // ReadWritePaths=, an absolute path, or empty for none; under /var/lib it is also the
    // unit's StateDirectory=, which systemd creates and hands to the account.
    QString dataDirectory;

    // The unit's text.
    QString text() const;

    // value as one word of a unit line: as it is when it holds only harmless characters, else
    // in double quotes with '\\', '"' and control characters escaped. '%' (a specifier) is
    // doubled either way, and so is '$' when dollars expands variables (command lines).
    static QString word(const QString &value, bool dollarExpands = false);
};
