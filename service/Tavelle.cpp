#include "Tavelle.h"

#include "ApplicationManager.h"
#include "ApplicationMessage.h"
#include "BuildVersion.h"
#include "DatabaseRestore.h"
#include "DatabaseSchema.h"
#include "Log.h"
#include "RegistrationManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlQuery>
#include <QTcpSocket>

#include <cstdio>

namespace TVL {

namespace {

const QString OrganisationName = QStringLiteral("Kestrane");

// The machine-wide folder for application data; tests and packagers may move it.
QString dataRoot()
{
    const QString root = qEnvironmentVariable("TAVELLE_DATA_ROOT");
    return root.isEmpty() ? QStringLiteral("/var/lib") : root;
}

QString displayName()
{
    const auto &name = KSTConfig::buildMetadata.displayName;
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// How often, at most, the database file is checked for having been removed or replaced.
constexpr qint64 DatabaseFileCheckInterval = 1000;

} // namespace

Tavelle::Tavelle(int argc, char **argv) : Tavelle(argc, argv, systemClock) { }

Tavelle::Tavelle(int argc, char **argv, const Clock &clock)
    : QObject(nullptr),
      QtService<QCoreApplication>(argc, argv, displayName()),
      clock(clock),
      radioRegistry(store, clock)
{
    setServiceDescription(versionLine()
        + QStringLiteral("Maintains a list of radios on the P25 system and their IP addresses"));
    setVersionLine(versionLine());
    connect(&databaseBackup, &DatabaseBackup::finished, this, &Tavelle::backupFinished);
}

Tavelle::~Tavelle()
{
    // The framework stops the service before it ends; an object destroyed while running (in
    // tests) still lets its managers go.
    delete appManager;
    delete radioManager;
    delete settings;
}

QString Tavelle::versionLine() const
{
    const auto &v = KST::buildVersion;
    return QStringLiteral("%1 %2.%3.%4 Build %5")
        .arg(displayName())
        .arg(v.majorVersion)
        .arg(v.minorVersion)
        .arg(v.patchVersion)
        .arg(v.buildNumber);
}

QString Tavelle::dataDirectory() const
{
    const QString root = dataRoot();
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QString directory = root;
    if (!organisation.isEmpty() && !application.isEmpty())
        directory = root + u'/' + organisation + u'/' + application;
    QDir().mkpath(directory);
    return directory;
}

void Tavelle::start()
{
    if (!initialised) {
        QCoreApplication::setOrganizationName(OrganisationName);
        QCoreApplication::setApplicationName(displayName());
        settings
            = new QSettings(dataDirectory() + QStringLiteral("/tvl.cfg"), QSettings::IniFormat);
        database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        database.setDatabaseName(dataDirectory() + QStringLiteral("/tvl.db"));
        databaseMonitor = std::make_unique<DatabaseFileMonitor>(database.databaseName());
        initialised = true;
    }

    if (!openDatabase()) {
        // One backslash, as operators have always read it, though the path has a slash.
        logError(QStringLiteral("Failed to open database ('%1\\tvl.db')").arg(dataDirectory()));
        state = State::DatabaseUnavailable;
        return;
    }
    if (!DatabaseSchema::prepareDatabase(
            dataDirectory(), QDateTime::fromMSecsSinceEpoch(clock.nowMsecs()))) {
        state = State::SchemaUnavailable;
        return;
    }
    databaseMonitor->attach(database);

    radioRegistry.loadRadios();

    quint32 period;
    readConfiguration(period, radioPort, applicationPort);
    radioRegistry.setMinimumDiscoveryPeriod(period);
    radioManager = new RegistrationManager(this, radioPort);
    appManager = new ApplicationManager(this, applicationPort);

    connect(&radioRegistry, &Registry::acknowledgementDue, radioManager,
        &RegistrationManager::sendRegistrationAck);
    connect(&radioRegistry, &Registry::probeDue, radioManager, &RegistrationManager::sendDiscovery);
    connect(&radioRegistry, &Registry::radioChanged, appManager,
        &ApplicationManager::broadcastRadioStatus);
    connect(&radioRegistry, &Registry::changesCommitted, this, &Tavelle::flushOutput);

    radioRegistry.startTimeoutCheck();
    state = State::Running;

    const auto &v = KST::buildVersion;
    const QString heading = QStringLiteral("%1 %2.%3.%4.%5\n")
                                .arg(displayName())
                                .arg(v.majorVersion)
                                .arg(v.minorVersion)
                                .arg(v.patchVersion)
                                .arg(v.buildNumber);
    logSuccess(QStringLiteral("%1 Service started with the following configuration:\n"
                              "Minimum Discovery Period: %2 (seconds)\n"
                              "Radio Registration Port: %3 (UDP)\n"
                              "Application Port: %4 (TCP)\n"
                              "Config Path: %5\n")
                   .arg(heading)
                   .arg(period)
                   .arg(radioPort)
                   .arg(applicationPort)
                   .arg(dataDirectory()));
}

void Tavelle::stop()
{
    if (databaseBackup.isRunning()) {
        databaseBackup.cancel();
        logError(QStringLiteral("Backup of the database to %1 cancelled: the service stopped")
                     .arg(backupTarget));
        std::exchange(backupDone, nullptr)(
            QStringLiteral("the service stopped before the copy was complete"));
    }
    // The last chance to keep what memory holds, should the file have gone.
    if (state == State::Running)
        checkDatabaseFile(true);
    radioRegistry.stop();
    delete appManager;
    appManager = nullptr;
    delete radioManager;
    radioManager = nullptr;
    store.reset();
    databaseMonitor->detach();
    database.close();
    state = State::Stopped;
    logSuccess(QStringLiteral("Service stopped"));
}

void Tavelle::reloadConfiguration()
{
    if (state != State::Running)
        return;
    quint32 period;
    quint16 newRadioPort, newApplicationPort;
    readConfiguration(period, newRadioPort, newApplicationPort);
    radioRegistry.setMinimumDiscoveryPeriod(period);
    radioRegistry.rearmDiscoveryTimer();
    logInformation(QStringLiteral("Configuration reloaded: Minimum Discovery Period: %1 (seconds)")
                       .arg(period));
    if (newRadioPort != radioPort)
        logInformation(QStringLiteral("Radio Registration Port %1 (UDP) takes effect at the next "
                                      "start; the service stays on %2")
                           .arg(newRadioPort)
                           .arg(radioPort));
    if (newApplicationPort != applicationPort)
        logInformation(QStringLiteral("Application Port %1 (TCP) takes effect at the next start; "
                                      "the service stays on %2")
                           .arg(newApplicationPort)
                           .arg(applicationPort));
}

QString Tavelle::serviceStatus() const
{
    switch (state) {
    case State::Running:
        return QStringLiteral("%1 radios (%2 in doubt), %3 applications connected")
            .arg(radioRegistry.radios().size())
            .arg(radioRegistry.discoverySchedule().size())
            .arg(appManager ? appManager->connectionCount() : 0);
    case State::DatabaseUnavailable:
        return QStringLiteral("Idle: the database cannot be opened");
    case State::SchemaUnavailable:
        return QStringLiteral("Idle: the database schema cannot be made current");
    case State::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

QString Tavelle::controlDirectory() const
{
    return dataRoot() + u'/' + OrganisationName + u'/' + displayName();
}

void Tavelle::backup(const QString &path, BackupDone done)
{
    if (state != State::Running) {
        done(QStringLiteral("the service is idle: %1").arg(serviceStatus()));
        return;
    }
    QString problem;
    if (!databaseBackup.start(database.databaseName(), path, problem)) {
        done(problem);
        return;
    }
    backupTarget = path;
    backupDone = std::move(done);
}

void Tavelle::backupFinished(const QString &problem)
{
    if (problem.isEmpty())
        logInformation(QStringLiteral("Backup of the database written to %1").arg(backupTarget));
    else
        logError(
            QStringLiteral("Backup of the database to %1 failed: %2").arg(backupTarget, problem));
    std::exchange(backupDone, nullptr)(problem);
}

int Tavelle::restore(const QString &path)
{
    QString kept;
    const QString problem = DatabaseRestore::restore(
        path, controlDirectory(), QDateTime::fromMSecsSinceEpoch(clock.nowMsecs()), kept);
    if (!problem.isEmpty()) {
        const QString outcome = kept.isEmpty()
            ? QStringLiteral("nothing was changed")
            : QStringLiteral("the database it was to replace is kept whole as %1").arg(kept);
        std::fputs(
            qPrintable(QStringLiteral("Cannot restore %1: %2; %3\n").arg(path, problem, outcome)),
            stderr);
        return 1;
    }
    std::printf("%s\n",
        qPrintable(QStringLiteral("Restored %1 as %2/tvl.db").arg(path, controlDirectory())));
    if (!kept.isEmpty())
        std::printf(
            "%s\n", qPrintable(QStringLiteral("The database it replaced is kept as %1").arg(kept)));
    return 0;
}

bool Tavelle::openDatabase()
{
    const QString aside = databaseMonitor->setAsideForeignLog(fileStamp());
    if (!aside.isEmpty())
        logWarning(QStringLiteral("The write-ahead log beside %1 does not belong to it (the file "
                                  "was changed since the service last wrote it): set aside as %2")
                       .arg(database.databaseName(), aside));
    if (!database.open())
        return false;
    lastFileCheck = clock.nowMsecs();
    QSqlQuery query(database);
    query.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    // The write-ahead log keeps every commit durable (synchronous FULL) at one sequential
    // write, and the file stays a standard database.
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    query.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    // The indexes of a large registry stay in memory (32 MiB at most), so registrations and
    // the start-up rewrites do not read and spill pages one by one.
    query.exec(QStringLiteral("PRAGMA cache_size=-32768"));
    // Each store operation inside a group is a savepoint, whose undo copies of pages would
    // otherwise go to a temporary file, one write per page.
    query.exec(QStringLiteral("PRAGMA temp_store=MEMORY"));
    return true;
}

void Tavelle::readConfiguration(quint32 &period, quint16 &radioPort, quint16 &applicationPort)
{
    // Read afresh at every start; a missing file or key gives the default, a non-number 0.
    settings->sync();
    period = settings->value(QStringLiteral("minimumDiscoveryPeriod"), 30).toUInt();
    radioPort = quint16(settings->value(QStringLiteral("radioRegistrationPort"), 9361).toUInt());
    applicationPort = quint16(settings->value(QStringLiteral("applicationPort"), 9361).toUInt());
}

void Tavelle::sendAllRadios(QTcpSocket *connection)
{
    if (appManager)
        appManager->sendAllRadios(connection, radioRegistry.radios());
}

void Tavelle::checkDatabaseFile(bool now)
{
    // SQLite goes on writing into a file that was removed or replaced under it, and all of it
    // would be gone at the next start; a file overwritten in place would get the rest of the
    // old file's log. A stat a second notices either; the registry in memory is then written
    // into the file at the path.
    const qint64 time = clock.nowMsecs();
    if (!now && time - lastFileCheck < DatabaseFileCheckInterval && time >= lastFileCheck)
        return;
    lastFileCheck = time;
    if (databaseMonitor->isUnchanged())
        return;
    const QString path = database.databaseName();
    const bool removed = !QFileInfo::exists(path);
    databaseMonitor->abandon();
    store.reset();
    database.close();
    databaseMonitor->discardLog();

    if (removed) {
        logError(QStringLiteral("Database file %1 was removed or replaced while in use: writing "
                                "the registry to a new one")
                     .arg(path));
        dataDirectory(); // creates the directory again if it went with the file
    } else if (DatabaseFileMonitor::isUsableDatabase(path)) {
        logError(QStringLiteral("Database file %1 was replaced while in use: keeping its rows "
                                "and writing the registry over them")
                     .arg(path));
    } else {
        // Never deleted: it may be the only copy of something an operator meant to keep.
        const QString aside = path + u'.' + fileStamp() + QStringLiteral(".unusable");
        const bool moved = QFile::rename(path, aside);
        logError(QStringLiteral("Database file %1 was replaced while in use by a file that is "
                                "not a usable database: %2; writing the registry to a new one")
                     .arg(path,
                         moved ? QStringLiteral("set aside as %1").arg(aside)
                               : QStringLiteral("it could not be set aside")));
        if (!moved)
            return;
    }
    if (!openDatabase()
        || !DatabaseSchema::prepareDatabase(
            dataDirectory(), QDateTime::fromMSecsSinceEpoch(clock.nowMsecs()))) {
        logError(QStringLiteral("Failed to open database ('%1\\tvl.db')").arg(dataDirectory()));
        return;
    }
    databaseMonitor->attach(database);
    store.beginBatch();
    for (const auto &[esn, radio] : radioRegistry.radios())
        if (!radio->ipAddress.isNull())
            store.writeSubscriber(*radio);
    store.commitBatch();
}

QString Tavelle::fileStamp() const
{
    return QDateTime::fromMSecsSinceEpoch(clock.nowMsecs())
        .toLocalTime()
        .toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

void Tavelle::flushOutput()
{
    checkDatabaseFile(false);
    if (radioManager)
        radioManager->flush();
    if (appManager)
        appManager->flush();
}

} // namespace TVL
