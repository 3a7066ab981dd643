#include "qtservice/UnitFile.h"

#include <QStringList>

#include <algorithm>

namespace {

const QString StateRoot = QStringLiteral("/var/lib/");

bool isPlain(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
        || QStringView(u"/._-+:,@=").contains(c);
}

// A Description= value: one line of text, specifiers escaped.
QString line(const QString &text)
{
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
    const bool plain = !value.isEmpty() && std::all_of(value.begin(), value.end(), isPlain);
    if (plain)
        return value;
    QString quoted = QStringLiteral("\"");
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
    QStringList lines = {
        QStringLiteral("[Unit]"),
        QStringLiteral("Description=") + line(description),
        QStringLiteral("After=network.target"),
        QString(),
        QStringLiteral("[Service]"),
        QStringLiteral("Type=notify"),
        QStringLiteral("ExecStart=") + word(executable, true),
        QStringLiteral("ExecReload=/bin/kill -HUP $MAINPID"),
        QStringLiteral("Restart=on-failure"),
        QStringLiteral("WatchdogSec=30"),
        // Every client connection holds a descriptor; the service raises its soft limit to
        // this at start.
        QStringLiteral("LimitNOFILE=65536"),
    };
    if (!account.isEmpty())
        lines << QStringLiteral("User=") + account;
    if (!dataRoot.isEmpty())
        lines << QStringLiteral("Environment=") + word(dataRootVariable + u'=' + dataRoot);
    if (dataDirectory.startsWith(StateRoot) && dataDirectory.size() > StateRoot.size()) {
        lines << QStringLiteral("StateDirectory=") + word(dataDirectory.mid(StateRoot.size()));
        // systemd makes the directory 0755, and resets a directory that exists to that mode.
        lines << QStringLiteral("StateDirectoryMode=0700");
    }
    lines << QStringLiteral("UMask=0077") << QStringLiteral("NoNewPrivileges=yes")
          << QStringLiteral("ProtectSystem=strict");
    if (!dataDirectory.isEmpty())
        lines << QStringLiteral("ReadWritePaths=") + word(dataDirectory);
    lines << QStringLiteral("ProtectHome=yes") << QStringLiteral("PrivateTmp=yes")
          << QStringLiteral("PrivateDevices=yes") << QStringLiteral("ProtectKernelTunables=yes")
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
          << QStringLiteral("CapabilityBoundingSet=CAP_NET_BIND_SERVICE") << QString()
          << QStringLiteral("[Install]") << QStringLiteral("WantedBy=multi-user.target");
    return lines.join(u'\n') + u'\n';
}
