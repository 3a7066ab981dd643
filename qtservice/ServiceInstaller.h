#pragma once

#include <QString>

struct UnitFile;

// Writes and removes the service's systemd unit. After a change in systemd's own folder it
// has a running systemd reload its units; in another folder (one given for packaging or
// tests) it leaves systemd alone. Messages for the user go to standard output, failures to
// standard error.
class ServiceInstaller
{
public:
    // unitName is the file name ("tavelle.service"); unitDirectory empty means systemd's
    // folder for local units, /etc/systemd/system.
    ServiceInstaller(const QString &unitName, const QString &unitDirectory);

    QString unitPath() const;
    bool isInstalled() const;
    // Writes the unit (replacing an older one), creates the data directory and prints how to
    // start and enable the service. Returns the exit code.
    int install(const UnitFile &unit) const;
    // Removes the unit. Returns the exit code; 1 when it is not installed.
    int uninstall() const;

private:
    bool reloadSystemd() const;

    QString name;
    QString directory;
    bool systemFolder;
};
