#pragma once

#include <QString>

struct UnitFile;

// Writes, disables and removes the service's systemd unit. After a change in systemd's own
// folder it has a running systemd reload its units; in another folder (one given for packaging
// or tests) it leaves systemd alone. Messages for the user go to standard output, failures to
// standard error.
class ServiceInstaller
{
public:
    // unitName is the file name ("tavelle.service"); unitDirectory empty means systemd's
    // folder for local units, /etc/systemd/system. packageDirectory is where a package puts
    // the unit (/usr/lib/systemd/system), empty for none: -install never writes there, and a
    // unit there is the package's to remove.
    ServiceInstaller(
        const QString &unitName, const QString &unitDirectory, const QString &packageDirectory);

    // The local unit's path, whether it exists or not.
    QString unitPath() const;
    // The unit systemd would load: the local one, else the package's; empty when neither is.
    QString installedPath() const;
    // Refuses an account the system does not know. Writes the unit (replacing an older one),
    // creates the data directory and hands it, with what it holds, to the unit's account, then
    // prints how to start and enable the service. Returns the exit code.
    int install(const UnitFile &unit) const;
    // Disables the unit (removes its links in the local folder's .wants and .requires folders)
    // and removes the local unit; a package's unit stays. Returns the exit code; 1 when there
    // was neither unit nor link.
    int uninstall() const;

private:
    // Removes the links to the unit; returns how many there were, or -1 when one would not go.
    int disable() const;
    bool reloadSystemd() const;

    QString name;
    QString directory;
    QString packageDirectory;
    bool systemFolder;
};
