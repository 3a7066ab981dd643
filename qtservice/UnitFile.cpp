/*
 * Builds the text of the systemd unit from the fields of UnitFile. text() puts the lines together
 * in a fixed order and leaves out those whose field is empty. Free text passes through line(),
 * which keeps it on one line, and paths and assignments through word(), which quotes them when
 * needed. Several settings rely on the running service: it must send READY and keep-alives, and
 * reload on SIGHUP.
 */
#include "qtservice/UnitFile.h"

#include <QStringList>

#include <algorithm>

namespace {

const QString StateRoot = QStringLiteral("/var/lib/");

// Characters that need no quoting in a unit file. Blank, quotes, backslash, '%' and '$' are
// missing on purpose, since each has a meaning there; '=' is included so that a NAME=/path
// assignment can stay unquoted.
bool isPlain(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
        || QStringView(u"/._-+:,@=").contains(c);
}

// A Description= value: one line of text, specifiers escaped.
QString line(const QString &text)
{
    // No quotes are needed, as the value runs to the end of the line. A line break would start a
    // new setting, so it becomes a blank: "50%", line break, "load" gives "50%% load".
    QString result;
    for (const QChar c : text) {
        if (c == u'%')
            result += QStringLiteral("%%");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            result += u' ';
        else
            result += c;
    }
    return result;
}

} // namespace

QString UnitFile::word(const QString &value, bool dollarExpands)
{
    // An empty value is not plain, so it comes out as a pair of quotes and still counts as a word.
    const bool plain = !value.isEmpty() && std::all_of(value.begin(), value.end(), isPlain);
    if (plain)
        return value;
    QString quoted = QStringLiteral("\"");
    // Each character is handled once, so an added backslash is not escaped again. /opt/my app
    // becomes "/opt/my app" in quotes, a%b becomes "a%%b", and a tab becomes \x09, padded to the
    // two digits the escape needs.
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == '\\' || u == '"')
            quoted += u'\\' + QString(c);
        else if (u == '%')
            quoted += QStringLiteral("%%");
        else if (u == '$' && dollarExpands)
            quoted += QStringLiteral("$$");
        else if (u < 0x20 || u == 0x7f)
            quoted += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + u'"';
}

QString UnitFile::text() const
{
    QStringList lines
        = { QStringLiteral("[Unit]"), QStringLiteral("Description=") + line(description) };
    if (!documentation.isEmpty())
        lines << QStringLiteral("Documentation=") + line(documentation);
    lines << QStringLiteral("# The sockets may be bound to an address that only a configured "
                            "network brings up.")
          << QStringLiteral("After=network-online.target")
          << QStringLiteral("Wants=network-online.target") << QString();
    // Type=notify makes systemd wait for the READY that ServiceRunner::begin() sends. The reload
    // line sends the SIGHUP that SignalWatcher listens for; its $MAINPID is meant to be expanded
    // and so does not pass through word(). WatchdogSec=30 leads to a keep-alive every 15 seconds.
    lines << QStringList {
        QStringLiteral("[Service]"),
        QStringLiteral("Type=notify"),
        QStringLiteral("ExecStart=") + word(executable, true),
        QStringLiteral("ExecReload=/bin/kill -HUP $MAINPID"),
        QStringLiteral("Restart=on-failure"),
        QStringLiteral("WatchdogSec=30"),
        // Every client connection holds a descriptor; the service raises its soft limit to
        // this at start.
        QStringLiteral("LimitNOFILE=65536"),
        // journald's default (10000 records in 30 s) is less than the renewal records of a
        // large site alone (16.7 million radios every 12 hours, about 400 a second), and drops
        // records without order. This passes 2000 a second on average, with bursts; a
        // registration storm goes beyond any journal, and logRegistrations=changes keeps it
        // to what operators read.
        QStringLiteral("# Room for the registration records of a large site (2000 a second "
                       "over 30 s);"),
        QStringLiteral("# a storm beyond it is what logRegistrations=changes is for."),
        QStringLiteral("LogRateLimitIntervalSec=30s"),
        QStringLiteral("LogRateLimitBurst=60000"),
    };
    // Written as it is, without word(), so the account must have been validated by the caller.
    if (!account.isEmpty())
        lines << QStringLiteral("User=") + account;
    // Name and value are quoted together as one word, or a blank in the path would end the
    // assignment. '$' stays single because Environment= does not expand it.
    if (!dataRoot.isEmpty())
        lines << QStringLiteral("Environment=") + word(dataRootVariable + u'=' + dataRoot);
    // StateDirectory= takes a path relative to /var/lib: /var/lib/example gives "example". The
    // size check skips /var/lib/ itself, which would leave an empty name.
    if (dataDirectory.startsWith(StateRoot) && dataDirectory.size() > StateRoot.size()) {
        lines << QStringLiteral("StateDirectory=") + word(dataDirectory.mid(StateRoot.size()));
        // systemd makes the directory 0755, and resets a directory that exists to that mode.
        lines << QStringLiteral("StateDirectoryMode=0700");
    }
    lines << QStringLiteral("UMask=0077") << QStringLiteral("NoNewPrivileges=yes")
          << QStringLiteral("ProtectSystem=strict");
    // ProtectSystem=strict makes the file system read-only, so without this line the service could
    // not write its data.
    if (!dataDirectory.isEmpty())
        lines << QStringLiteral("ReadWritePaths=") + word(dataDirectory);
    // AF_UNIX has to stay in the address families: the notify socket uses it, and without it READY
    // would not get through. The empty CapabilityBoundingSet= is a setting in itself and takes all
    // capabilities away.
    lines << QStringLiteral("ProtectHome=yes") << QStringLiteral("PrivateTmp=yes")
          << QStringLiteral("PrivateDevices=yes") << QStringLiteral("PrivateMounts=yes")
          << QStringLiteral("ProtectProc=invisible") << QStringLiteral("RemoveIPC=yes")
          << QStringLiteral("ProtectKernelTunables=yes")
          << QStringLiteral("ProtectKernelModules=yes") << QStringLiteral("ProtectKernelLogs=yes")
          << QStringLiteral("ProtectControlGroups=yes") << QStringLiteral("ProtectClock=yes")
          << QStringLiteral("ProtectHostname=yes")
          << QStringLiteral("RestrictAddressFamilies=AF_INET AF_UNIX")
          << QStringLiteral("RestrictNamespaces=yes") << QStringLiteral("RestrictRealtime=yes")
          << QStringLiteral("RestrictSUIDSGID=yes") << QStringLiteral("LockPersonality=yes")
          << QStringLiteral("MemoryDenyWriteExecute=yes")
          << QStringLiteral("SystemCallArchitectures=native")
          << QStringLiteral("SystemCallFilter=@system-service")
          << QStringLiteral("SystemCallErrorNumber=EPERM")
          << QStringLiteral("# The ports are above 1024: binding them needs no capability.")
          << QStringLiteral("CapabilityBoundingSet=") << QString() << QStringLiteral("[Install]")
          << QStringLiteral("WantedBy=multi-user.target");
    return lines.join(u'\n') + u'\n';
}
