#include "service/Tavelle.h"

#include "application/ApplicationManager.h"
#include "base/Metrics.h"
#include "qtservice/PrivateDirectory.h"
#include "radio/RegistrationManager.h"
#include "service/BuildVersion.h"
#include "service/DataDirectoryCheck.h"
#include "service/MetricsServer.h"
#include "service/OpenFileLimit.h"
#include "service/StatusReport.h"
#include "storage/DatabaseHealth.h"
#include "storage/DatabaseOpenFailure.h"
#include "storage/DatabaseRestore.h"
#include "storage/DatabaseSchema.h"
#include "storage/PrivateDatabaseFiles.h"
#include "storage/SymlinkRefusingVfs.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlError>

#include <cstdio>
#include <future>
#include <malloc.h>

#include <limits>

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

// "<root>/Kestrane/Tavelle", whether or not it can be used.
QString dataDirectoryBelow(const QString &root)
{
    return root + u'/' + OrganisationName + u'/' + displayName();
}

} // namespace

Tavelle::Tavelle(int argc, char **argv) : Tavelle(argc, argv, systemClock) { }

Tavelle::Tavelle(int argc, char **argv, const Clock &clock)
    : QObject(nullptr),
      QtService<QCoreApplication>(argc, argv, displayName()),
      clock(clock),
      radioRegistry(store, clock)
{
    // The subsystems log through the ground folder's front end; their records go to the event
    // log from here on.
    previousLogSink = TVL::setLogSink([](LogType type, const QString &text) {
        QtServiceBase::writeEvent(QtServiceBase::MessageType(type), text);
    });
    previousLogFlush = TVL::setLogFlush([] { QtServiceBase::flushEvents(); });
    setServiceDescription(versionLine()
        + QStringLiteral("Maintains a list of radios on the P25 system and their IP addresses"));
    setVersionLine(versionLine());
    setControlSocketName(QStringLiteral("tvl.ctl"));
    fileCheck.setSingleShot(true);
    connect(&fileCheck, &QTimer::timeout, this, [this] {
        if (state != State::Running)
            return;
        if (radioRegistry.storeBusy())
            fileCheckDue = true;
        else
            checkDatabaseFile(true);
    });
    setLockFileName(QStringLiteral("tvl.lock"));
    connect(&databaseBackup, &DatabaseBackup::finished, this, &Tavelle::backupFinished);
}

Tavelle::~Tavelle()
{
    // The framework stops the service before it ends; an object destroyed while running (in
    // tests) still lets its managers go, once what they wait for has come back from the store.
    radioRegistry.drain();
    radioRegistry.stopStoreThread();
    delete std::exchange(appManager, nullptr);
    delete std::exchange(radioManager, nullptr);
    TVL::setLogFlush(std::move(previousLogFlush));
    TVL::setLogSink(std::move(previousLogSink));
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
    PrivateDirectory::create(directory);
    return directory;
}

void Tavelle::start()
{
    // Before anything is read from the directory or created in it.
    if (const QString problem
        = DataDirectoryCheck::problem(dataRoot(), dataDirectoryBelow(dataRoot()));
        !problem.isEmpty()) {
        logError(problem);
        failure = problem;
        state = State::DataDirectoryUnsafe;
        return;
    }
    if (!initialised) {
        if (const QString problem = OpenFileLimit::raise(); !problem.isEmpty())
            logWarning(
                QStringLiteral("The limit on open files could not be raised: %1").arg(problem));
        SymlinkRefusingVfs::install();
        QCoreApplication::setOrganizationName(OrganisationName);
        QCoreApplication::setApplicationName(displayName());
        database.create(dataDirectory() + QStringLiteral("/tvl.db"));
        initialised = true;
    }

    failure.clear();
    if (!openDatabase()) {
        // One backslash, as operators have always read it, though the path has a slash.
        logError(QStringLiteral("Failed to open database ('%1\\tvl.db')").arg(dataDirectory()));
        const QString path = QFileInfo(database.path()).absoluteFilePath();
        failure
            = QStringLiteral("Database file %1 cannot be opened: %2")
                  .arg(path, DatabaseOpenFailure::reason(path, database.connection().lastError()));
        logError(failure);
        state = State::DatabaseUnavailable;
        return;
    }
    // On a large file the schema's upgrade, the check of its pages and the loading take
    // seconds: a kill meanwhile must still leave the record of what was under way.
    logInformation(QStringLiteral("Database %1 opened: checking its schema and loading the radios "
                                  "stored in it")
                       .arg(QFileInfo(database.path()).absoluteFilePath()));
    flushLog();
    QElapsedTimer loading;
    loading.start();
    // The check of every page, the read of every row and the load's one rewrite of nearly
    // every row each take about a second at a million radios. For a file whose schema is
    // current, the check and the read run side by side, the read on a connection of its own;
    // the rewrite starts once the check has passed, beside the rest of the read, which does not
    // see it. Nothing is written before the check has passed, and the rows read are used only
    // once it has.
    const QString path = database.path();
    const bool current = DatabaseSchema::isCurrent(database.connection());
    std::future<StoreStatus> checked = std::async(std::launch::async, [this, path, current] {
        StoreStatus health = DatabaseHealth::check(path);
        if (health.ok() && current)
            radioRegistry.beginLoad();
        return health;
    });
    std::vector<RadioPointer> stored;
    StoreStatus read;
    if (current)
        read = SubscriberStore::loadSubscribers(path, stored);
    const StoreStatus health = checked.get();
    health.report();
    if (!health.ok() || (!current && !upgradeSchema())) {
        failure = QStringLiteral("Database file %1 is damaged or cannot be brought to the current "
                                 "schema (see the records before); tavelle --restore FILE puts "
                                 "a backup back")
                      .arg(QFileInfo(database.path()).absoluteFilePath());
        state = State::SchemaUnavailable;
        return;
    }
    if (!current)
        read = store.loadSubscribers(stored);
    read.report();
    radioRegistry.loadRadios(std::move(stored));
    // The load's lists of all radios are freed by now, but the allocator keeps their pages
    // unless asked: about 47 bytes per loaded radio that the process would hold for good. The
    // pages the load left in the store's cache go too (32 MiB, from another thread's heap).
    store.releaseCache();
    ::malloc_trim(0);
    const qint64 loadMs = loading.elapsed();
    // From here on the store's writes run beside the event loop.
    radioRegistry.startStoreThread();

    const Configuration configuration = readConfiguration();
    const quint32 period = configuration.minimumDiscoveryPeriod;
    const ProtectionSettings &protection = configuration.protection;
    radioPort = configuration.radioRegistrationPort;
    applicationPort = configuration.applicationPort;
    radioRegistry.setMinimumDiscoveryPeriod(period);
    radioManager = new RegistrationManager(radioRegistry, protection.radioAddress, radioPort);
    radioManager->setLimits(protection.maximumRadios, protection.radioNetworks);
    appManager
        = new ApplicationManager(radioRegistry, protection.applicationAddress, applicationPort);
    appManager->setLimits(protection.maximumApplications, protection.maximumQueuedBytes,
        protection.applicationNetworks);
    appManager->setMaximumRediscoveryRate(protection.maximumRediscoveryRate);
    if (configuration.metricsPort) {
        metricsServer = std::make_unique<MetricsServer>([this] { return metricsExposition(); });
        metricsServer->listen(configuration.metricsAddress, *configuration.metricsPort);
    }
    Metrics::global().loadSeconds = double(loadMs) / 1000;
    if (!radioManager->isBound())
        failure = QStringLiteral("Radio Registration Port %1 (UDP) cannot be bound").arg(radioPort);
    else if (!appManager->isListening())
        failure = QStringLiteral("Application Port %1 (TCP) cannot be listened on")
                      .arg(applicationPort);

    connect(&radioRegistry, &Registry::acknowledgementDue, radioManager,
        &RegistrationManager::sendRegistrationAck);
    connect(&radioRegistry, &Registry::probeDue, radioManager, &RegistrationManager::sendDiscovery);
    connect(&radioRegistry, &Registry::radioChanged, appManager,
        &ApplicationManager::broadcastRadioStatus);
    connect(&radioRegistry, &Registry::changesSubmitted, radioManager, &RegistrationManager::seal);
    connect(&radioRegistry, &Registry::changesSubmitted, appManager, &ApplicationManager::seal);
    connect(&radioRegistry, &Registry::changesCommitted, this, &Tavelle::flushOutput);
    connect(&radioRegistry, &Registry::changesReleased, radioManager,
        &RegistrationManager::sendReleased);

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
    logLoadSummary(loadMs);
}

void Tavelle::logLoadSummary(qint64 elapsedMs) const
{
    qsizetype unconfirmed = 0;
    qsizetype lost = 0;
    for (const RadioEntry *radio : radioRegistry.discoverySchedule())
        ++(radio->availability == Lost ? lost : unconfirmed);
    logInformation(QStringLiteral("Loaded %1 radios in %2 ms: %3 Unconfirmed, %4 Lost; %5")
                       .arg(radioRegistry.radios().size())
                       .arg(elapsedMs)
                       .arg(unconfirmed)
                       .arg(lost)
                       .arg(StatusReport::probingTime(
                           unconfirmed + lost, radioRegistry.minimumDiscoveryPeriod())));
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
    fileCheck.stop();
    fileCheckDue = false;
    // What memory holds goes to the store, and what waited for it to the radios and
    // applications; then the store is idle, and the file the event loop's to check.
    radioRegistry.drain();
    radioRegistry.stopStoreThread();
    // The last chance to keep what memory holds, should the file have gone.
    if (state == State::Running)
        checkDatabaseFile(true);
    radioRegistry.stop();
    metricsServer.reset();
    delete appManager;
    appManager = nullptr;
    delete radioManager;
    radioManager = nullptr;
    store.reset();
    database.close();
    state = State::Stopped;
    logSuccess(QStringLiteral("Service stopped"));
}

void Tavelle::reloadConfiguration()
{
    if (state != State::Running)
        return;
    const Configuration configuration = readConfiguration();
    const quint32 period = configuration.minimumDiscoveryPeriod;
    const quint16 newRadioPort = configuration.radioRegistrationPort;
    const quint16 newApplicationPort = configuration.applicationPort;
    radioRegistry.setMinimumDiscoveryPeriod(period);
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
        return QStringLiteral("%1 radios (%2 in doubt), %3 applications connected%4")
            .arg(radioRegistry.radios().size())
            .arg(radioRegistry.discoverySchedule().size())
            .arg(appManager ? appManager->connectionCount() : 0)
            .arg(radioRegistry.probingPaused() ? QStringLiteral("; probing paused") : QString());
    case State::DatabaseUnavailable:
        return QStringLiteral("Idle: the database cannot be opened");
    case State::SchemaUnavailable:
        return QStringLiteral("Idle: the database schema cannot be made current");
    case State::DataDirectoryUnsafe:
        return QStringLiteral("Idle: the data directory cannot be used safely");
    case State::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

QString Tavelle::controlDirectory() const
{
    const QString directory = dataDirectoryBelow(dataRoot());
    // A socket in a folder that others may change could be anyone's: the service does not
    // listen there, and the controlling commands do not ask there.
    return DataDirectoryCheck::problem(dataRoot(), directory).isEmpty() ? directory : QString();
}

void Tavelle::backup(const QString &path, BackupDone done)
{
    if (state != State::Running) {
        done(QStringLiteral("the service is idle: %1").arg(serviceStatus()));
        return;
    }
    QString problem;
    if (!databaseBackup.start(database.path(), path, problem)) {
        done(problem);
        return;
    }
    backupTarget = path;
    backupDone = std::move(done);
    // The copy runs on a thread of its own and the loop goes on, so this record goes out at
    // the end of this event; with a kill during a long copy it says what was under way.
    logInformation(QStringLiteral("Backup of the database to %1 started").arg(path));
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
    if (const QString problem = PrivateDatabaseFiles::prepare(database.path());
        !problem.isEmpty()) {
        logError(QStringLiteral("Database file not usable: %1").arg(problem));
        return false;
    }
    if (!database.open(clock.nowMsecs(), fileStamp()))
        return false;
    store.attach(database.connection());
    return true;
}

bool Tavelle::prepareSchema()
{
    // A damaged file is left for the operator to put a backup back: the schema step would
    // otherwise take it for an old layout and try to replace it, or stop at the first page it
    // cannot read without saying that the file is damaged.
    if (const StoreStatus health = DatabaseHealth::check(database.path()); !health.ok()) {
        health.report();
        return false;
    }
    return upgradeSchema();
}

bool Tavelle::upgradeSchema()
{
    const StoreStatus status = DatabaseSchema::prepareDatabase(
        database.connection(), dataDirectory(), QDateTime::fromMSecsSinceEpoch(clock.nowMsecs()));
    status.report();
    return status.ok();
}

Configuration Tavelle::readConfiguration() const
{
    const Configuration configuration
        = Configuration::read(dataDirectory() + QStringLiteral("/tvl.cfg"));
    logInformation(configuration.sourceText());
    for (const QString &problem : configuration.problems)
        logWarning(problem);
    return configuration;
}

int Tavelle::checkConfiguration()
{
    const Configuration configuration
        = Configuration::read(controlDirectory() + QStringLiteral("/tvl.cfg"));
    QString text = configuration.sourceText() + u'\n' + configuration.effectiveText();
    if (configuration.problems.isEmpty())
        text += QStringLiteral("No problems found\n");
    for (const QString &problem : configuration.problems)
        text += QStringLiteral("Problem: %1\n").arg(problem);
    std::fputs(qPrintable(text), stdout);
    return configuration.problems.isEmpty() ? 0 : 1;
}

void Tavelle::pause()
{
    if (state != State::Running) {
        logWarning(QStringLiteral("Pause refused: %1").arg(serviceStatus()));
        return;
    }
    if (radioRegistry.probingPaused())
        return;
    radioRegistry.setProbingPaused(true);
    logInformation(QStringLiteral("Probing paused: no radio is probed or given up, and the "
                                  "12-hour contact check is held, until tavelle -r; %1 radios "
                                  "in doubt wait")
                       .arg(radioRegistry.discoverySchedule().size()));
}

void Tavelle::resume()
{
    if (state != State::Running || !radioRegistry.probingPaused())
        return;
    radioRegistry.setProbingPaused(false);
    const qsizetype inDoubt = qsizetype(radioRegistry.discoverySchedule().size());
    logInformation(
        QStringLiteral("Probing resumed: %1 radios in doubt; %2")
            .arg(inDoubt)
            .arg(StatusReport::probingTime(inDoubt, radioRegistry.minimumDiscoveryPeriod())));
}

QJsonObject Tavelle::statusReport() const
{
    StatusReport::Service service;
    service.state = state == State::Running ? QStringLiteral("running") : serviceStatus();
    service.applicationsConnected = appManager ? qsizetype(appManager->connectionCount()) : 0;
    service.databasePath = database.path();
    service.lastDatabaseError = Metrics::global().lastStoreError;
    return StatusReport::build(radioRegistry, service, clock.nowMsecs());
}

QString Tavelle::statusText(const QJsonObject &report) const
{
    return StatusReport::text(report);
}

QByteArray Tavelle::metricsExposition() const
{
    Metrics::Gauges gauges;
    for (const auto &entry : radioRegistry.radios()) {
        switch (entry.second->availability) {
        case Registered:
            ++gauges.registered;
            break;
        case Unconfirmed:
            ++gauges.unconfirmed;
            break;
        case Lost:
            ++gauges.lost;
            break;
        case Deregistered:
            break;
        }
    }
    gauges.applicationsConnected = appManager ? qint64(appManager->connectionCount()) : 0;
    return Metrics::global().exposition(gauges);
}

void Tavelle::checkDatabaseFile(bool now)
{
    if (!database.replaced(clock.nowMsecs(), now))
        return;
    const QString path = database.path();
    store.reset();
    QString setAside;
    switch (database.closeReplaced(fileStamp(), setAside)) {
    case Database::Replacement::Removed:
        logError(QStringLiteral("Database file %1 was removed or replaced while in use: writing "
                                "the registry to a new one")
                     .arg(path));
        dataDirectory(); // creates the directory again if it went with the file
        break;
    case Database::Replacement::Usable:
        logError(QStringLiteral("Database file %1 was replaced while in use: keeping its rows "
                                "and writing the registry over them")
                     .arg(path));
        break;
    case Database::Replacement::LogRemoved:
        if (setAside.isEmpty()) {
            logError(QStringLiteral("The write-ahead log %1-wal was removed while in use, with "
                                    "commits not yet in the file: writing the registry into %1 "
                                    "again")
                         .arg(path));
            break;
        }
        logError(QStringLiteral("The write-ahead log %1-wal was removed while in use, and the "
                                "file without it is not a usable database: set aside as %2; "
                                "writing the registry to a new one")
                     .arg(path, setAside));
        break;
    case Database::Replacement::Unusable:
        logError(QStringLiteral("Database file %1 was replaced while in use by a file that is "
                                "not a usable database: %2; writing the registry to a new one")
                     .arg(path,
                         setAside.isEmpty() ? QStringLiteral("it could not be set aside")
                                            : QStringLiteral("set aside as %1").arg(setAside)));
        if (setAside.isEmpty())
            return;
        break;
    }
    // Writing a large registry out again holds the event loop for a while.
    flushLog();
    if (!openDatabase() || !prepareSchema()) {
        logError(QStringLiteral("Failed to open database ('%1\\tvl.db')").arg(dataDirectory()));
        return;
    }
    radioRegistry.rewriteStore();
}

QString Tavelle::fileStamp() const
{
    return QDateTime::fromMSecsSinceEpoch(clock.nowMsecs())
        .toLocalTime()
        .toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

void Tavelle::flushOutput()
{
    // Each group comes back with the store idle: the check a timer left for it is made now.
    checkDatabaseFile(std::exchange(fileCheckDue, false));
    if (!fileCheck.isActive())
        fileCheck.start(int(Database::CheckInterval));
    if (radioManager)
        radioManager->release();
    if (appManager)
        appManager->flush();
}

} // namespace TVL
