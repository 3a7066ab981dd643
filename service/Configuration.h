#pragma once

#include "registry/RegistrationRecords.h"
#include "service/ProtectionSettings.h"
#include "storage/sqlite/DatabaseFileMonitor.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QSysInfo>

#include <optional>

namespace TVL {

// The configuration in tvl.cfg, read by the long-standing rules (keys at the top level, the low
// 16 bits of a port, a value that is not a number reads as 0, a missing file or key gives the
// default) and checked on the way. Every key whose value those rules had to bend, every key
// given twice, every key the service does not know and every reason the file itself could not
// be used is a problem. A value that cannot be used as given is refused: under the service
// manager the start fails on it, so that a mistyped value never opens more than the operator
// asked for nor quietly listens somewhere else; in the foreground the long-standing reading
// stands, with a Warning.
class Configuration
{
public:
    static constexpr quint32 DefaultMinimumDiscoveryPeriod = 30;
    static constexpr quint16 DefaultPort = 9361;
    static constexpr quint32 DefaultMaximumDatabaseCopies = 5;
    // The least maximumQueuedBytes: what one application may have waiting before it is cut off
    // (ApplicationManager::MinimumWriteBound). Below it the global bound cuts off an application
    // that its own bound still allows, and a mere burst of changes closes every connection.
    static constexpr qint64 MinimumQueuedBytes = qint64(4) * 1024 * 1024;
    // Room for the registrations of a storm waiting to be read while the store commits: the
    // system counts a small datagram as about 830 bytes and grants twice what is asked, so
    // 64 MiB holds some 160,000, a window of 65,536 with room to spare, and costs memory only
    // while they wait.
    static constexpr int DefaultRadioReceiveBuffer = 64 * 1024 * 1024;
    // Less room would not hold the window of a single busy site's radios.
    static constexpr int MinimumRadioReceiveBuffer = 1024 * 1024;
    // The least checkpointFrames: SQLite's own automatic checkpoint waits for 1,000 frames.
    static constexpr qint32 MinimumCheckpointFrames = 1000;
    // Seconds, for instances sharing a PostgreSQL store (ActiveRole).
    static constexpr quint32 DefaultLeadershipCheckBound = 3;
    static constexpr quint32 DefaultTakeoverBound = 60;

    struct Problem
    {
        // The Warning: the key, the value given and what is used instead.
        QString text;
        // Why the value cannot be used as given, for the Error of a refused start; empty when
        // the value is used as the rules read it.
        QString refusal;
        // A documented choice worth a word rather than a fault (no pacing of the probes).
        bool advisory = false;

        // What the foreground reading does with a refused value: "0 is used: the system picks
        // the port".
        QString foregroundOutcome() const;
    };

    // Reads the INI file at path; never creates or writes it.
    static Configuration read(const QString &path);

    // The Information record of a start: the file read, or that none was and the defaults apply.
    QString sourceText() const;
    // The effective values, one "key=value (unit)" line each, for people.
    QString effectiveText() const;
    // The refusals joined into one text; empty when every value can be used as given.
    QString refusalText() const;

    // What the README's table says of one key.
    struct KeyDescription
    {
        QString name;
        QString defaultText;
        QString meaning;
    };
    // Every key the service reads, in the order of the effective values.
    static QList<KeyDescription> keyDescriptions();

    QString path;
    // Whether the file was there and could be read as a file.
    bool fileRead = false;
    quint32 minimumDiscoveryPeriod = DefaultMinimumDiscoveryPeriod;
    quint16 radioRegistrationPort = DefaultPort;
    quint16 applicationPort = DefaultPort;
    // radioReceiveBuffer: bytes of room for the radios' datagrams waiting to be read.
    int radioReceiveBuffer = DefaultRadioReceiveBuffer;
    // The metrics endpoint: off unless metricsPort is given; on the loopback address unless
    // metricsAddress names another.
    std::optional<quint16> metricsPort;
    QHostAddress metricsAddress = QHostAddress(QHostAddress::LocalHost);
    // The web console: off unless consolePort is given; on the loopback address unless
    // consoleAddress names another; HTTPS when both the certificate and the key are named; the
    // password of consolePasswordFile instead of the token when it is named. A relative file
    // name is taken from the data directory.
    std::optional<quint16> consolePort;
    QHostAddress consoleAddress = QHostAddress(QHostAddress::LocalHost);
    QString consoleCertificate;
    QString consoleKey;
    QString consolePasswordFile;
    // Who may reach the service and how much of it they may take. A bad value never opens
    // more than the default: an address that is not one, or a network list with an entry that
    // is not a prefix, leaves its socket unbound; a maximum that is not a positive number keeps
    // its default.
    ProtectionSettings protection;
    // Which registration records are logged.
    RegistrationRecords logRegistrations = RegistrationRecords::All;
    // The copies of replaced database files kept in the data directory; older ones are removed.
    quint32 maximumDatabaseCopies = DefaultMaximumDatabaseCopies;
    // Frames in the database's write-ahead log after which a commit checkpoints it: the bound
    // of the log's size, about 4 KiB a frame.
    qint32 checkpointFrames = DatabaseFileMonitor::DefaultCheckpointFrames;
    // The database key as given: a PostgreSQL connection text, empty for tvl.db.
    QString database;
    // With a PostgreSQL store: the name this instance leaves in its heartbeats, how long the
    // active may go without proving its lead, and the predecessor's heartbeat age within which
    // a takeover keeps every stored state (seconds).
    QString instanceName = QSysInfo::machineHostName();
    quint32 leadershipCheckBound = DefaultLeadershipCheckBound;
    quint32 takeoverBound = DefaultTakeoverBound;
    QList<Problem> problems;
};

} // namespace TVL
