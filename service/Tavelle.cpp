/*
 * Runs the service that keeps the radios' registrations: it joins store, registry, sockets and
 * configuration and carries them through start, reload and stop. start() checks the data
 * directory, stands by where a shared store needs a lead, opens and loads the store, and only then
 * opens the ports; a step that fails leaves an idle state and a reason in failure. The state
 * decides what the commands may do, and running holds the configuration in force. With a shared
 * store start() ends in standby, and takeLead() calls it again. Restoring, copying and checking
 * the configuration work without a running service.
 */
#include "service/Tavelle.h"

#include "application/ApplicationManager.h"
#include "base/Metrics.h"
#include "console/ConsoleAccess.h"
#include "console/ConsoleServer.h"
#include "qtservice/ControlServer.h"
#include "qtservice/InstanceLock.h"
#include "qtservice/PrivateDirectory.h"
#include "radio/RegistrationManager.h"
#include "service/ActiveStandby.h"
#include "service/BuildVersion.h"
#include "service/DataDirectoryCheck.h"
#include "service/MetricsServer.h"
#include "service/OpenFileLimit.h"
#include "service/RadioLookup.h"
#include "service/SqliteSite.h"
#include "service/SqliteStoreFile.h"
#include "service/Startup.h"
#include "service/StatusReport.h"
#include "service/StoreCheck.h"
#include "service/StoreChoice.h"
#include "service/StoreCopy.h"
#include "service/VersionText.h"
#include "storage/postgresql/ConnectionSettings.h"
#include "storage/postgresql/PostgresqlLeadership.h"
#include "storage/postgresql/PostgresqlStore.h"
#include "storage/sqlite/DatabaseCopy.h"
#include "storage/sqlite/DatabaseRestore.h"
#include "storage/sqlite/SymlinkRefusingVfs.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>

#include <limits>

namespace TVL {

namespace {

// Part of the data directory's path: with another name the service would look for its database,
// lock and configuration in another folder.
const QString OrganisationName = QStringLiteral("Kestrane");

// The longest --copy-database waits for an answer on the connection that holds the target's
// lead. The server ends that session after twice this of silence, and the connection is silent
// for as long as the copy writes: long enough for a large registry.
constexpr std::chrono::minutes CopyLeadBound(30);

// The machine-wide folder for application data; tests and packagers may move it.
QString dataRoot()
{
    // A variable that is set but empty counts as not set, so the root is never an empty path.
    const QString root = qEnvironmentVariable("TAVELLE_DATA_ROOT");
    return root.isEmpty() ? QStringLiteral("/var/lib") : root;
}

QString displayName()
{
    // Taken with its length, so the array needs no terminating zero.
    const auto &name = TVL::buildMetadata.displayName;
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// "<root>/Kestrane/Tavelle", whether or not it can be used.
QString dataDirectoryBelow(const QString &root)
{
    // Uses the constants instead of the names held by QCoreApplication, so it gives the right path
    // before start() has set those, and it creates nothing.
    return root + u'/' + OrganisationName + u'/' + displayName();
}

} // namespace

Tavelle::Tavelle(int argc, char **argv) : Tavelle(argc, argv, systemClock) { }

// The registry is given a store that forwards to no engine yet; openStore() chooses one at each
// start. The log functions replaced here are kept, so that the destructor can put them back.
Tavelle::Tavelle(int argc, char **argv, const Clock &clock)
    : QObject(nullptr),
      QtService<QCoreApplication>(argc, argv, displayName()),
      clock(clock),
      radioRegistry(store, clock)
{
    // The subsystems log through the ground folder's front end; their records go to the event
    // log from here on.
    previousLogSink = TVL::setLogSink([](LogType type, const QString &text) {
        // The cast carries the number over, so LogType and MessageType must give the same kinds of
        // record the same numbers.
        QtServiceBase::writeEvent(QtServiceBase::MessageType(type), text);
    });
    previousLogUtf8Sink = TVL::setLogUtf8Sink([](LogType type, QByteArrayView text) {
        QtServiceBase::writeEventUtf8(QtServiceBase::MessageType(type), text);
    });
    previousLogFlush = TVL::setLogFlush([] { QtServiceBase::flushEvents(); });
    setServiceDescription(versionLine()
        + QStringLiteral("Maintains a list of radios on the P25 system and their IP addresses"));
    setVersionLine(versionLine());
    setControlSocketName(QStringLiteral("tvl.ctl"));
    // copyDatabase() takes this lock by its literal name to learn whether the service runs, so the
    // two names must stay the same.
    setLockFileName(QStringLiteral("tvl.lock"));
}

Tavelle::~Tavelle()
{
    // The framework stops the service before it ends; an object destroyed while running (in
    // tests) still lets its managers go, once what they wait for has come back from the store.
    radioRegistry.pipeline().drain();
    // Stopped after the drain and before the managers go, so that nothing handed back by the store
    // looks for a manager that no longer exists.
    radioRegistry.pipeline().stopThread();
    // exchange() clears the member before the delete runs, so code called during the destruction
    // finds null and not a half-destroyed manager.
    delete std::exchange(appManager, nullptr);
    delete std::exchange(radioManager, nullptr);
    // Put back last, so that what the managers log while they are destroyed still goes to the
    // event log.
    TVL::setLogFlush(std::move(previousLogFlush));
    TVL::setLogUtf8Sink(std::move(previousLogUtf8Sink));
    TVL::setLogSink(std::move(previousLogSink));
}

QString Tavelle::versionLine() const
{
    const auto &v = TVL::buildVersion;
    return QStringLiteral("%1 %2.%3.%4 Build %5")
        .arg(displayName())
        .arg(v.majorVersion)
        .arg(v.minorVersion)
        .arg(v.patchVersion)
        .arg(v.buildNumber);
}

// Asks for the directory to be created at each call, so code that only wants to look uses
// dataDirectoryBelow() instead. While the organisation's name is not set it returns the root
// alone, which is why start() sets the names before it calls anything that needs the directory.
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

// Ends in Running, in Standby or in an idle state with its reason in failure. It may run more than
// once on the same object: takeLead() calls it again after the first call has ended in standby.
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
    // Needed once for the object. It must come before standBy(), whose call to dataDirectory()
    // builds the path from the names set here.
    if (!initialised) {
        if (const QString problem = OpenFileLimit::raise(); !problem.isEmpty())
            logWarning(
                QStringLiteral("The limit on open files could not be raised: %1").arg(problem));
        QCoreApplication::setOrganizationName(OrganisationName);
        QCoreApplication::setApplicationName(displayName());
        initialised = true;
    }

    // unreadiness() reports this text while the service runs, so the reason of a former start must
    // not survive into this one.
    failure.clear();
    // True means that this call has done its part: the rest of the start waits until takeLead()
    // calls start() again with the lead held.
    if (standBy())
        return;
    // openStore() has set the state and the reason when it returns false.
    if (!openStore())
        return;
    QElapsedTimer loading;
    loading.start();
    CommitPipeline &pipeline = radioRegistry.pipeline();
    // Set through a reference within the work below and read right after it, so the work must be
    // finished when runWhileIdle() returns.
    bool loaded = true;
    // On PostgreSQL the load waits on the server as the file's load waits on the disk: before
    // the sockets open, as the start always has.
    pipeline.runWhileIdle([this, &loaded](const StoreIdle &idle) {
        // Three ways to load: the file's own, which can find damage; the one that keeps the
        // radios' states, when takeLead() was told to; and the ordinary one, which reads the rows
        // over a separate connection.
        if (SqliteSite *site = fileSite())
            loaded = site->load(idle);
        else if (takeoverLoad == ActiveRole::Load::KeepStates)
            Startup(store, radioRegistry).loadKeepingStates(idle);
        else
            Startup(store, radioRegistry).load(idle, [this](std::vector<RadioPointer> &list) {
                return postgresql->loadSubscribersApart(list);
            });
    });
    // Only the file's load can clear this flag; the loads from PostgreSQL leave it true.
    if (!loaded) {
        failure = QStringLiteral("Database file %1 is damaged or cannot be brought to the current "
                                 "schema (see the records before); tavelle --restore FILE puts "
                                 "a backup back")
                      .arg(sqlite->path());
        state = State::SchemaUnavailable;
        return;
    }
    // The load's lists of all radios are freed by now, but the allocator keeps their pages
    // unless asked: about 47 bytes per loaded radio that the process would hold for good.
    ::malloc_trim(0);
    const qint64 loadMs = loading.elapsed();
    // From here on the store's writes run beside the event loop.
    pipeline.startThread();

    // Under the service manager a value that cannot be used as given ends the start before a
    // socket is opened: the long-standing reading would listen on a port nobody asked for, or
    // open a socket wider than the operator meant. In the foreground that reading stands.
    const bool refuse = !runsInForeground();
    // openStore() looked at the database key only; from here the whole configuration is in force,
    // and its problems are logged.
    running = readConfiguration(refuse);
    if (const QString refusal = running.refusalText(); refuse && !refusal.isEmpty()) {
        failure = refusal;
        state = State::ConfigurationRefused;
        return;
    }
    const Configuration &configuration = running;
    if (SqliteSite *site = fileSite())
        site->setCheckpointFrames(configuration.checkpointFrames);
    const quint32 period = configuration.minimumDiscoveryPeriod;
    const ProtectionSettings &protection = configuration.protection;
    const quint16 radioPort = configuration.radioRegistrationPort;
    const quint16 applicationPort = configuration.applicationPort;
    radioRegistry.setMinimumDiscoveryPeriod(period);
    radioRegistry.setRegistrationRecords(configuration.logRegistrations);
    // The copy a rebuild of this start made counts among those kept.
    if (SqliteSite *site = fileSite())
        site->pruneCopies(configuration.maximumDatabaseCopies);
    // Made anew at each start and deleted by stop(). A port that cannot be bound does not end the
    // start: the manager exists all the same and is asked below whether it is bound.
    radioManager = new RegistrationManager(
        radioRegistry, protection.radioAddress, radioPort, configuration.radioReceiveBuffer);
    radioManager->setLimits(protection.maximumRadios, protection.radioNetworks);
    appManager
        = new ApplicationManager(radioRegistry, protection.applicationAddress, applicationPort);
    appManager->setLimits(protection.maximumApplications, protection.maximumQueuedBytes,
        protection.applicationNetworks);
    appManager->setMaximumRediscoveryRate(protection.maximumRediscoveryRate);
    // Standing by may have left this true for an endpoint that takeLead() has closed since.
    metricsListening = false;
    if (configuration.metricsPort) {
        // Both functions are called for each request and so answer with the state of that moment.
        // They hold this object's address, so the server has to go before the object does.
        metricsServer = std::make_unique<MetricsServer>(
            [this] { return metricsExposition(); }, [this] { return unreadiness(); });
        metricsListening
            = metricsServer->listen(configuration.metricsAddress, *configuration.metricsPort);
    }
    // Milliseconds become seconds: a load of 1500 ms is exposed as 1.5.
    Metrics::global().loadSeconds = double(loadMs) / 1000;
    // Gathers one sentence for each listener that was asked for and could not be opened. The
    // service runs on with the others, and unreadiness() gives the joined text as the reason why
    // it is not ready.
    QStringList unbound;
    if (!radioManager->isBound())
        unbound.append(
            QStringLiteral("Radio Registration Port %1 (UDP) cannot be bound").arg(radioPort)
            + (protection.radioAddress.isNull() ? QStringLiteral(": tvl.cfg gives no usable "
                                                                 "radioAddress or radioNetworks")
                                                : QString()));
    if (!appManager->isListening())
        unbound.append(
            QStringLiteral("Application Port %1 (TCP) cannot be listened on").arg(applicationPort)
            + (protection.applicationAddress.isNull()
                    ? QStringLiteral(": tvl.cfg gives no usable applicationAddress or "
                                     "applicationNetworks")
                    : QString()));
    if (configuration.metricsPort && !metricsListening)
        unbound.append(QStringLiteral("Metrics endpoint %1 port %2 (TCP) cannot be listened on")
                           .arg(configuration.metricsAddress.toString())
                           .arg(*configuration.metricsPort));
    // Called after the application manager is made, because the console takes a reference to it.
    // It adds its own sentence to the list when it fails.
    if (configuration.consolePort)
        startConsole(configuration, unbound);
    // An empty list gives an empty text, which unreadiness() takes as no listener missing.
    failure = unbound.join(QStringLiteral("; "));

    // Connected once both managers exist and the load is over. Qt drops a connection when its
    // receiver is deleted, so the deletes in stop() keep a later start from connecting twice and
    // sending each message double.
    connect(&radioRegistry, &Registry::acknowledgementDue, radioManager,
        &RegistrationManager::sendRegistrationAck);
    connect(&radioRegistry, &Registry::probeDue, radioManager, &RegistrationManager::sendDiscovery);
    connect(&radioRegistry, &Registry::radioChanged, appManager,
        &ApplicationManager::broadcastRadioStatus);

    // Started after the connections, so that a probe that falls due finds the manager that sends
    // it.
    radioRegistry.startTimeoutCheck();
    state = State::Running;
    // Has the file checked at intervals while no write is under way. The function keeps a bare
    // pointer to the site, and stop() clears it before the file is closed.
    if (SqliteSite *site = fileSite())
        radioRegistry.pipeline().setIdleCheck(
            [site](const StoreIdle &idle) { site->checkFile(idle); }, SqliteSite::CheckInterval);

    const auto &v = TVL::buildVersion;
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

// Counts from the discovery schedule, which holds the radios in doubt, so the radios that are
// Registered need not be walked through.
void Tavelle::logLoadSummary(qint64 elapsedMs) const
{
    qsizetype unconfirmed = 0;
    qsizetype lost = 0;
    // The conditional picks the counter to raise; whatever is not Lost counts as Unconfirmed.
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

// The order matters: the writes are settled first, then the servers and managers go, then the
// engine is closed, and the lead is given up last. Giving it up sooner would let another instance
// open the store while this one still uses it.
void Tavelle::stop()
{
    // Cancelled before the rest, since the copy reads the database file that is closed further
    // down.
    if (SqliteSite *site = fileSite(); site && site->backup().isRunning()) {
        site->backup().cancel();
        logError(QStringLiteral("Backup of the database for %1 cancelled: the service stopped")
                     .arg(backupTarget));
    }
    // What memory holds goes to the store, and what waited for it to the radios and
    // applications; then the store is idle, and the file the event loop's to check: the last
    // chance to keep what memory holds, should the file have gone.
    CommitPipeline &pipeline = radioRegistry.pipeline();
    pipeline.runWhileIdle([this, &pipeline](const StoreIdle &idle) {
        // Stopped while the store is idle, so no group of writes is cut off halfway; the check
        // below then has the file to itself.
        pipeline.stopThread();
        pipeline.clearIdleCheck();
        // Skipped after a start that did not finish, since its registry may hold no radios to
        // compare the file with.
        if (SqliteSite *site = fileSite(); site && state == State::Running)
            site->checkFile(idle);
    });
    radioRegistry.stop();
    // The metrics and console servers go before the managers: their answers ask the application
    // manager, and the console holds a reference to it.
    metricsServer.reset();
    consoleServer.reset();
    delete appManager;
    appManager = nullptr;
    delete radioManager;
    radioManager = nullptr;
    // Detached before the engines are closed, so that a later question for the engine's name or
    // place gets an empty text and does not reach an engine that is gone.
    store.choose(nullptr);
    // The file's site is closed but kept, and openStore() opens the same one again; the PostgreSQL
    // store is destroyed and made anew.
    if (sqlite)
        sqlite->close();
    postgresql.reset();
    // Every acknowledgement is out and the ports are closed: a standby may take the lead now.
    if (lead) {
        if (const std::optional<QString> handedOver = lead->stop())
            logInformation(*handedOver);
    }
    state = State::Stopped;
    logSuccess(QStringLiteral("Service stopped"));
}

// Leaves its outcome in lastReload on each path, because that is what answerQuery() returns to
// whoever asked for the reload: either an error, or the lists of what changed and what waits for a
// start.
void Tavelle::reloadConfiguration()
{
    if (state != State::Running) {
        lastReload = { { QStringLiteral("error"),
            QStringLiteral("Configuration not reloaded: %1").arg(serviceStatus()) } };
        return;
    }
    // Read as strictly in the foreground as under the service manager. The warnings for refused
    // values are left out here, since the refusal below names them.
    const Configuration reloaded = readConfiguration(true);
    // Half a file is not applied: the values the service runs with stay whole.
    if (const QString refusal = reloaded.refusalText(); !refusal.isEmpty()) {
        const QString text = QStringLiteral("Configuration not reloaded: %1; the service goes on "
                                            "with the values it runs with")
                                 .arg(refusal);
        logError(text);
        lastReload = { { QStringLiteral("error"), text } };
        return;
    }
    applyReloaded(reloaded);
}

// Compares the new configuration with the one in force, hands the new values to the parts that can
// take them while running, and only then replaces running. Values that need a socket or a store
// opened again are reported as waiting and keep their old value.
void Tavelle::applyReloaded(const Configuration &reloaded)
{
    const quint32 period = reloaded.minimumDiscoveryPeriod;
    radioRegistry.setMinimumDiscoveryPeriod(period);
    logInformation(QStringLiteral("Configuration reloaded: Minimum Discovery Period: %1 (seconds)")
                       .arg(period));

    // What changed, for --reload as for the log.
    QJsonArray applied;
    // The lists become the answer to --reload: applied holds what is in force now, waiting what
    // needs a new start.
    QJsonArray waiting;
    const ProtectionSettings &now = reloaded.protection;
    // A reference into running, not a copy: assigning to running before the last comparison would
    // make old and new look the same.
    const ProtectionSettings &was = running.protection;
    // Records a value only when its text differs. For maximumRadios going from 1000 to 2000 both
    // the log and the list say "maximumRadios is now 2000 (was 1000)".
    const auto changed = [&applied](const QString &key, const QString &from, const QString &to) {
        if (from == to)
            return;
        const QString text = QStringLiteral("%1 is now %2 (was %3)").arg(key, to, from);
        logInformation(QStringLiteral("Configuration reloaded: ") + text);
        applied.append(text);
    };
    // Does not go through changed(): its record in the log was written above, whether or not the
    // value differs, and would appear twice.
    if (period != running.minimumDiscoveryPeriod)
        applied.append(QStringLiteral("minimumDiscoveryPeriod is now %1 (was %2)")
                           .arg(period)
                           .arg(running.minimumDiscoveryPeriod));
    changed(QStringLiteral("radioNetworks"), was.radioNetworks.text(), now.radioNetworks.text());
    changed(QStringLiteral("applicationNetworks"), was.applicationNetworks.text(),
        now.applicationNetworks.text());
    changed(QStringLiteral("maximumApplications"), QString::number(was.maximumApplications),
        QString::number(now.maximumApplications));
    changed(QStringLiteral("maximumQueuedBytes"), QString::number(was.maximumQueuedBytes),
        QString::number(now.maximumQueuedBytes));
    changed(QStringLiteral("maximumRadios"), QString::number(was.maximumRadios),
        QString::number(now.maximumRadios));
    changed(QStringLiteral("maximumRediscoveryRate"), QString::number(was.maximumRediscoveryRate),
        QString::number(now.maximumRediscoveryRate));
    changed(QStringLiteral("radioReceiveBuffer"), QString::number(running.radioReceiveBuffer),
        QString::number(reloaded.radioReceiveBuffer));
    changed(QStringLiteral("logRegistrations"), registrationRecordsName(running.logRegistrations),
        registrationRecordsName(reloaded.logRegistrations));
    changed(QStringLiteral("maximumDatabaseCopies"), QString::number(running.maximumDatabaseCopies),
        QString::number(reloaded.maximumDatabaseCopies));
    radioRegistry.setRegistrationRecords(reloaded.logRegistrations);
    if (SqliteSite *site = fileSite())
        site->pruneCopies(reloaded.maximumDatabaseCopies);
    radioManager->setLimits(now.maximumRadios, now.radioNetworks);
    // Passed on only when it differs, so that a reload for another reason leaves the socket's
    // buffer alone.
    if (reloaded.radioReceiveBuffer != running.radioReceiveBuffer)
        radioManager->setReceiveBuffer(reloaded.radioReceiveBuffer);
    appManager->setLimits(now.maximumApplications, now.maximumQueuedBytes, now.applicationNetworks);
    appManager->setMaximumRediscoveryRate(now.maximumRediscoveryRate);
    changed(QStringLiteral("checkpointFrames"), QString::number(running.checkpointFrames),
        QString::number(reloaded.checkpointFrames));
    if (SqliteSite *site = fileSite())
        site->setCheckpointFrames(reloaded.checkpointFrames);

    // What the sockets were opened with changes only when they are opened again.
    const auto atNextStart
        = [&waiting](const QString &what, const QString &from, const QString &to) {
              if (from == to)
                  return;
              const QString text
                  = QStringLiteral("%1 %2 takes effect at the next start; the service stays on %3")
                        .arg(what, to, from);
              logInformation(text);
              waiting.append(text);
          };
    // Puts a word in the place of an address that is not set, so that the sentence has no gap.
    const auto address = [](const QHostAddress &address) {
        return address.isNull() ? QStringLiteral("(none)") : address.toString();
    };
    // An optional port that is not set means that the listener is not wanted, which "(none)" makes
    // visible.
    const auto port = [](const std::optional<quint16> &port) {
        return port ? QString::number(*port) : QStringLiteral("(none)");
    };
    atNextStart(QStringLiteral("Radio Registration Port"),
        QString::number(running.radioRegistrationPort) + QStringLiteral(" (UDP)"),
        QString::number(reloaded.radioRegistrationPort) + QStringLiteral(" (UDP)"));
    atNextStart(QStringLiteral("Application Port"),
        QString::number(running.applicationPort) + QStringLiteral(" (TCP)"),
        QString::number(reloaded.applicationPort) + QStringLiteral(" (TCP)"));
    atNextStart(
        QStringLiteral("radioAddress"), address(was.radioAddress), address(now.radioAddress));
    atNextStart(QStringLiteral("applicationAddress"), address(was.applicationAddress),
        address(now.applicationAddress));
    atNextStart(
        QStringLiteral("metricsPort"), port(running.metricsPort), port(reloaded.metricsPort));
    atNextStart(QStringLiteral("metricsAddress"), running.metricsAddress.toString(),
        reloaded.metricsAddress.toString());
    // An empty key stands for the file in the data directory. A connection text goes through
    // displayText(), because the result is logged and sent to the client.
    const auto store = [](const QString &database) {
        return database.isEmpty() ? QStringLiteral("tvl.db") : StoreChoice::displayText(database);
    };
    atNextStart(QStringLiteral("database"), store(running.database), store(reloaded.database));
    atNextStart(
        QStringLiteral("consolePort"), port(running.consolePort), port(reloaded.consolePort));
    atNextStart(QStringLiteral("consoleAddress"), running.consoleAddress.toString(),
        reloaded.consoleAddress.toString());

    // The sockets keep what they were opened with; the rest is the reloaded file's.
    Configuration next = reloaded;
    // With the values still in use put back, the next reload compares against what is really open.
    // A port changed in the file is therefore reported as waiting again at each reload until the
    // service is started anew.
    next.radioRegistrationPort = running.radioRegistrationPort;
    next.applicationPort = running.applicationPort;
    next.metricsPort = running.metricsPort;
    next.metricsAddress = running.metricsAddress;
    next.database = running.database;
    next.consolePort = running.consolePort;
    next.consoleAddress = running.consoleAddress;
    next.protection.radioAddress = was.radioAddress;
    next.protection.applicationAddress = was.applicationAddress;
    // From here on the reference to the old settings shows the new ones, so nothing may be
    // compared after this line.
    running = next;
    lastReload
        = { { QStringLiteral("changed"), applied }, { QStringLiteral("atNextStart"), waiting } };
}

// One sentence on the present state. It serves the status report and is also the reason given when
// a pause, a backup, a reload or a query is refused because the service is idle. The manager is
// tested for null because it exists only between a start and a stop.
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
    case State::ConfigurationRefused:
        return QStringLiteral("Idle: tvl.cfg has values that cannot be used");
    case State::StoreUnavailable:
        return QStringLiteral("Idle: the store tvl.cfg names cannot be used");
    case State::Standby:
        return QStringLiteral("Standby: instance %1 waits for the lead of the store")
            .arg(running.instanceName);
    case State::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

// Gives an empty text when the directory does not pass the check, so a caller that builds a path
// from it has to consider that case. It only looks and creates nothing, unlike dataDirectory().
QString Tavelle::controlDirectory() const
{
    const QString directory = dataDirectoryBelow(dataRoot());
    // A socket in a folder that others may change could be anyone's: the service does not
    // listen there, and the controlling commands do not ask there.
    return DataDirectoryCheck::problem(dataRoot(), directory).isEmpty() ? directory : QString();
}

// Starts a copy of the database for the client on the given connection and returns at once;
// backupFinished() hears of the end. A request that cannot be served is answered through
// ControlServer::refuse(), so that the client learns the reason.
void Tavelle::backup(int connection, const QString &path)
{
    if (state != State::Running) {
        ControlServer::refuse(
            connection, QStringLiteral("the service is idle: %1").arg(serviceStatus()));
        return;
    }
    // A PostgreSQL store is refused by the command before it connects.
    SqliteSite *site = fileSite();
    // This text stands only when there is no file: start() is then not called. With a file,
    // start() gets the variable by reference to put its own reason there.
    QString problem = QStringLiteral("the radios are kept in PostgreSQL, which is backed up "
                                     "with PostgreSQL's own tools (pg_dump, pg_basebackup)");
    if (!site || !site->backup().start(sqlite->path(), connection, problem)) {
        ControlServer::refuse(connection, problem);
        return;
    }
    // Set once the copy has really started, so a refused second request cannot change the name
    // that the records of the first one give.
    backupTarget = path;
    // The copy runs on a thread of its own and the loop goes on, so this record goes out at
    // the end of this event; with a kill during a long copy it says what was under way.
    logInformation(QStringLiteral("Backup of the database for %1 started").arg(path));
}

// Called through the signal connected in openStore(). An empty problem means success.
void Tavelle::backupFinished(const QString &problem)
{
    if (problem.isEmpty())
        logInformation(QStringLiteral("Backup of the database sent for %1").arg(backupTarget));
    else
        logError(
            QStringLiteral("Backup of the database for %1 failed: %2").arg(backupTarget, problem));
}

// Runs in the controlling process, which reads the configuration itself to find out where the
// radios are kept. The result is empty on success, else the reason. The time allowed is 30 * 60 *
// 1000 = 1,800,000 ms, which covers connecting and receiving together.
QString Tavelle::receiveBackup(
    const QString &path, const std::function<int(QString &problem)> &connect)
{
    // The snapshot of a large database on a slow disk takes minutes; past this the service is
    // taken to be stuck.
    constexpr int BackupTimeoutMs = 30 * 60 * 1000;
    // Asked before any connection: the service holds no file to send.
    if (const QString database
        = Configuration::read(configurationPath(dataDirectoryBelow(dataRoot()))).database;
        !database.isEmpty())
        return QStringLiteral("tvl.cfg keeps the radios in PostgreSQL (database=%1), which is "
                              "backed up with PostgreSQL's own tools (pg_dump, pg_basebackup)")
            .arg(StoreChoice::displayText(database));
    QStringList removed;
    const QString problem
        = DatabaseBackup::receive(path, connect, QDeadlineTimer(BackupTimeoutMs), removed);
    // Printed before the outcome is returned, so the user hears of removed leftovers after a
    // failure too.
    for (const QString &stale : removed)
        std::printf("%s\n",
            qPrintable(
                QStringLiteral("Removed %1, left by a backup that did not finish").arg(stale)));
    return problem;
}

// Puts a backup in the place of the service's database and returns the exit code, 0 or 1. The
// report is read after a failure as well, because the restore may have set the old database aside
// by then.
int Tavelle::restore(const QString &path, bool dropBadRows)
{
    DatabaseRestore::Report report;
    const QString problem = DatabaseRestore::restore(path, controlDirectory(),
        QDateTime::fromMSecsSinceEpoch(clock.nowMsecs()), dropBadRows, report);
    const QString &kept = report.kept;
    for (const QString &stale : std::as_const(report.staleRemoved))
        std::printf("%s\n",
            qPrintable(
                QStringLiteral("Removed %1, left by a restore that did not finish").arg(stale)));
    // The same list means two things: after a success these rows were left out of the restored
    // database, after a failure they are what stopped it. The wording and the output stream follow
    // from that.
    for (const QString &row : std::as_const(report.badRows))
        std::fputs(
            qPrintable(QStringLiteral("%1 %2\n").arg(
                problem.isEmpty() ? QStringLiteral("Left out:") : QStringLiteral("Cannot load:"),
                row)),
            problem.isEmpty() ? stdout : stderr);
    if (!problem.isEmpty()) {
        // Tells the user where the data is: without a name for the kept database nothing had been
        // touched yet.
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

// Copies the radios from one store to another, a file or a PostgreSQL database on either side, and
// returns the exit code. The arguments are checked first, without opening a store; then the
// service's lock is taken if its own file is the target, and source and target are opened in that
// order. StoreCopy::copy() does the work last, when each reason to refuse has been ruled out.
int Tavelle::copyDatabase(const QString &from, const QString &to, bool replace)
{
    // Returns the exit code 1, so that a check can refuse in one return statement. Both names go
    // through displayText(), which takes out a password.
    const auto refuse = [&](const QString &why) {
        std::fputs(
            qPrintable(QStringLiteral("Cannot copy %1 to %2: %3; nothing was changed\n")
                           .arg(StoreChoice::displayText(from), StoreChoice::displayText(to), why)),
            stderr);
        return 1;
    };
    const bool sourceIsFile = StoreChoice::engineOf(from) == StoreChoice::Engine::Sqlite;
    const bool targetIsFile = StoreChoice::engineOf(to) == StoreChoice::Engine::Sqlite;
    // Needs no test of the kind of store: connectionProblem() returns an empty text for a path.
    for (const QString &store : { from, to }) {
        if (const QString problem = StoreChoice::connectionProblem(store); !problem.isEmpty())
            return refuse(QStringLiteral("the connection text %1 %2")
                              .arg(StoreChoice::displayText(store), problem));
    }
    const QFileInfo source(from);
    const QFileInfo target(to);
    if (sourceIsFile && !source.isFile())
        return refuse(QStringLiteral("%1 is not a file").arg(source.absoluteFilePath()));
    QString targetPath;
    if (targetIsFile) {
        if (target.exists() && !target.isFile())
            return refuse(QStringLiteral("%1 is not a file").arg(target.absoluteFilePath()));
        if (!target.absoluteDir().exists())
            return refuse(
                QStringLiteral("the directory %1 does not exist").arg(target.absolutePath()));
        // The target need not exist yet, and Qt gives an empty canonical path for a missing file.
        // So its directory is resolved and the name added: with /data a link to /srv/data,
        // /data/tvl.db becomes /srv/data/tvl.db.
        targetPath
            = QFileInfo(target.absoluteDir().canonicalPath()).filePath() + u'/' + target.fileName();
    }
    // Both sides are compared with their directories resolved, so a link does not hide that they
    // are one file.
    if (sourceIsFile && targetIsFile && source.canonicalFilePath() == targetPath)
        return refuse(QStringLiteral("the two are the same file"));
    if (!sourceIsFile && !targetIsFile
        && ConnectionSettings(from).displayText() == ConnectionSettings(to).displayText())
        return refuse(QStringLiteral("the two are the same database"));
    // The running service's own file changes under it only by its own hand: its rows' ids and
    // what it holds in memory would no longer be the file's.
    InstanceLock lock;
    // The lock is touched only when the target is the service's own file, because the conditions
    // before it end the test otherwise. It is declared outside the test so that it lives until the
    // copy has ended, and no service starts on the file meanwhile.
    const QString directory = controlDirectory();
    if (targetIsFile && !directory.isEmpty()
        && targetPath == QFileInfo(directory).canonicalFilePath() + QStringLiteral("/tvl.db")
        && lock.acquire(directory + QStringLiteral("/tvl.lock")) != InstanceLock::Acquired)
        return refuse(QStringLiteral("%1 is the database of the service, which is running (or "
                                     "its lock cannot be taken): stop it first")
                          .arg(targetPath));

    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.nowMsecs());
    // One pointer of each pair is set below, depending on the kind of store. The choice of the two
    // stores before the copy relies on that.
    std::unique_ptr<SqliteStoreFile> sourceFile;
    std::unique_ptr<SqliteStoreFile> targetFile;
    std::unique_ptr<PostgresqlStore> sourceServer;
    std::unique_ptr<PostgresqlStore> targetServer;
    std::unique_ptr<PostgresqlLeadership> targetLead;
    // A server's store is opened as a start opens it: its schema checked, or made in an empty
    // database; its load reads one snapshot.
    const auto openServer = [](std::unique_ptr<PostgresqlStore> &server, const QString &text) {
        server = std::make_unique<PostgresqlStore>(text);
        // An empty text means that the store is open; the callers test for nothing else.
        return server->open().text();
    };
    // Qt removes the directory with the snapshot in it when this object is destroyed, on a refusal
    // as well as after a copy.
    QTemporaryDir snapshotDirectory;
    QString sourceName = from;
    // Installed before SQLite opens a file here; a copy between two servers does without it.
    if (sourceIsFile || targetIsFile)
        SymlinkRefusingVfs::install();
    if (sourceIsFile) {
        // The source is read as a backup reads it: a snapshot in one read transaction, so that
        // a service writing into it meanwhile never gives a torn copy.
        sourceName = source.absoluteFilePath();
        QString snapshot;
        if (!snapshotDirectory.isValid())
            return refuse(
                QStringLiteral("no temporary directory for the snapshot of the source (%1)")
                    .arg(snapshotDirectory.errorString()));
        if (const QString problem = DatabaseCopy::copyToTemporary(
                sourceName, snapshotDirectory.filePath(QStringLiteral("source.db")), snapshot);
            !problem.isEmpty())
            return refuse(QStringLiteral("%1 cannot be read: %2").arg(sourceName, problem));
        // Opens the snapshot and not the user's file. The connection gets a name of its own,
        // because Qt replaces a connection when another is added under the same name, and the
        // target uses the default one.
        sourceFile = std::make_unique<SqliteStoreFile>(snapshot, QStringLiteral("copy-source"));
        if (const QString problem = sourceFile->open(now); !problem.isEmpty())
            return refuse(QStringLiteral("%1 cannot be used: %2").arg(sourceName, problem));
    } else if (const QString problem = openServer(sourceServer, from); !problem.isEmpty()) {
        return refuse(problem);
    } else {
        sourceName = sourceServer->location();
    }
    QString targetName = targetPath;
    if (targetIsFile) {
        targetFile = std::make_unique<SqliteStoreFile>(
            targetPath, QLatin1StringView(QSqlDatabase::defaultConnection));
        if (const QString problem = targetFile->open(now); !problem.isEmpty())
            return refuse(QStringLiteral("%1 cannot be used: %2").arg(targetPath, problem));
    } else if (const QString problem = openServer(targetServer, to); !problem.isEmpty()) {
        return refuse(problem);
    } else {
        targetName = targetServer->location();
        // As with the file: a running service's store changes only by its own hand. The lead
        // is what a running service holds on it; the copy holds it too, for as long as it
        // writes, so that no instance starts on the rows half copied.
        targetLead = std::make_unique<PostgresqlLeadership>(
            to, QStringLiteral("copy-database"), CopyLeadBound);
        // A failed attempt has two causes that ask for different action: another holder, which can
        // be stopped, or a failure, whose reason is passed on.
        if (!targetLead->tryTake())
            return refuse(targetLead->heldElsewhere()
                    ? QStringLiteral("%1 is the store of a running service, which holds its lead: "
                                     "stop it first")
                          .arg(targetName)
                    : QStringLiteral("the lead on %1 cannot be taken: %2")
                          .arg(targetName, targetLead->reason()));
    }

    StoreCopy::Counts counts;
    // The file's store if that side is a file, else the server's, which has been opened by now.
    Store &sourceStore = sourceFile ? sourceFile->store() : *sourceServer;
    Store &targetStore = targetFile ? targetFile->store() : *targetServer;
    if (const QString problem = StoreCopy::copy(sourceStore, targetStore, replace, counts);
        !problem.isEmpty())
        return refuse(problem);
    std::printf("%s\n",
        qPrintable(QStringLiteral("Copied the radios of %1 to %2: %3 copied, %4 unchanged, %5 "
                                  "replaced, %6 removed")
                       .arg(sourceName, targetName)
                       .arg(counts.copied)
                       .arg(counts.unchanged)
                       .arg(counts.replaced)
                       .arg(counts.removed)));
    return 0;
}

// Chooses the engine from the configuration's database key and opens it. When it returns false,
// the state and the reason are set and the store forwards to no engine, so the caller has only to
// return.
bool Tavelle::openStore()
{
    // Detached before the old engine is destroyed, so that the store does not forward to it in
    // between.
    store.choose(nullptr);
    postgresql.reset();
    // Only this key is wanted here, so nothing is logged; start() has the whole file read and
    // reported after the load.
    const QString database = Configuration::read(configurationPath(dataDirectory())).database;
    onFile = database.isEmpty();
    if (onFile) {
        // Made once and kept over later starts. The connection belongs inside this branch: made
        // again at each start, it would report the end of one backup several times.
        if (!sqlite) {
            sqlite = std::make_unique<SqliteSite>(dataDirectory(), clock, radioRegistry);
            connect(&sqlite->backup(), &DatabaseBackup::finished, this, &Tavelle::backupFinished);
        }
        if (const QString problem = sqlite->open(); !problem.isEmpty()) {
            failure = problem;
            state = State::DatabaseUnavailable;
            return false;
        }
        store.choose(&sqlite->store());
        return true;
    }
    if (const QString problem = connectionRefusal(database); !problem.isEmpty()) {
        logError(problem);
        failure = problem;
        state = State::StoreUnavailable;
        return false;
    }
    postgresql = std::make_unique<PostgresqlStore>(database);
    if (const StoreStatus opened = postgresql->open(); !opened.ok()) {
        opened.report();
        failure = opened.text();
        // Dropped again, so that the pointer is set only while a store is open behind it.
        postgresql.reset();
        state = State::DatabaseUnavailable;
        return false;
    }
    store.choose(postgresql.get());
    // The load of a large registry takes seconds: a kill meanwhile must still leave the record
    // of what was under way.
    logInformation(QStringLiteral("PostgreSQL database %1 opened: loading the radios stored in it")
                       .arg(postgresql->location()));
    flushLog();
    return true;
}

// Used by the start and by the configuration check, so both refuse the same texts with the same
// words. Unlike --copy-database, the key in tvl.cfg may not name a file: leaving it out is the way
// to keep the radios in one.
QString Tavelle::connectionRefusal(const QString &database)
{
    if (StoreChoice::engineOf(database) == StoreChoice::Engine::Sqlite)
        return QStringLiteral("The store tvl.cfg names (database=%1) is no PostgreSQL connection "
                              "(postgresql://... or key=value ...); without the key the radios "
                              "are kept in tvl.db in the data directory; the service does not "
                              "start")
            .arg(database);
    if (const QString problem = StoreChoice::connectionProblem(database); !problem.isEmpty())
        return QStringLiteral("The connection text tvl.cfg names (database=%1) %2; the service "
                              "does not start")
            .arg(StoreChoice::displayText(database), problem);
    return QString();
}

// Null unless the radios are kept in a file. Code that needs the file asks here and does not test
// the pointer itself, which stays set after a later start has gone over to PostgreSQL.
SqliteSite *Tavelle::fileSite() const
{
    return onFile ? sqlite.get() : nullptr;
}

// A file named on the command line is used as it is given; the directory counts only without one.
QString Tavelle::configurationPath(const QString &directory) const
{
    const QString named = configurationFile();
    return named.isEmpty() ? directory + QStringLiteral("/tvl.cfg") : named;
}

// Reads the file and logs where the values come from and what is wrong with them. With refused
// set, a value that would be refused is not logged here, since the caller gives the refusal as an
// error; without it the service runs on, and the warning is the only trace.
Configuration Tavelle::readConfiguration(bool refused) const
{
    const QString path = configurationPath(dataDirectory());
    Configuration configuration = Configuration::read(path);
    // A site without a file of its own runs on the defaults; a file named on the command line
    // that is not there is a mistyped name, and the defaults would open ports nobody chose.
    if (!configurationFile().isEmpty() && !QFileInfo::exists(path)) {
        // Two texts for the two outcomes: the first is the warning of a service that goes on with
        // the defaults, the second the reason for not starting.
        const QString refusal
            = QStringLiteral("Configuration file %1, named by --config, does not exist").arg(path);
        configuration.problems.append(
            { refusal + QStringLiteral(": the defaults apply"), refusal });
    }
    logInformation(configuration.sourceText());
    for (const Configuration::Problem &problem : configuration.problems) {
        // A problem without a refusal is logged in both cases, since no caller reports it
        // otherwise.
        if (!refused || problem.refusal.isEmpty())
            logWarning(problem.text);
    }
    return configuration;
}

// Prints what the start would make of the configuration and returns the exit code. It builds the
// path with dataDirectoryBelow(), so that looking does not create the directory, and writes to
// standard output instead of the event log.
int Tavelle::checkConfiguration(const QString &file)
{
    const QString root = dataRoot();
    const QString directory = dataDirectoryBelow(root);
    // The file given to --check-config, else the one --config names for the service.
    const QString given = file.isEmpty() ? configurationFile() : file;
    const Configuration configuration
        = Configuration::read(given.isEmpty() ? configurationPath(directory) : given);
    QString text = configuration.sourceText() + u'\n' + configuration.effectiveText();
    // A refused value fails the start under the service manager; a problem is worth a fix; a
    // Warning is a documented choice and leaves the exit code alone.
    QStringList errors;
    // Only a file that somebody named must exist; without one in the data directory the defaults
    // are a valid choice.
    if (!given.isEmpty() && !QFileInfo::exists(given))
        errors.append(QStringLiteral("The file %1 does not exist").arg(given));
    if (!QFileInfo(root).isDir())
        errors.append(QStringLiteral("The data root %1 does not exist or is not a directory")
                          .arg(QFileInfo(root).absoluteFilePath()));
    else if (const QString unsafe = DataDirectoryCheck::problem(root, directory); !unsafe.isEmpty())
        errors.append(unsafe);
    // A connection text the configuration refused is named there, and never tried.
    if (!configuration.database.isEmpty() && connectionRefusal(configuration.database).isEmpty())
        text += StoreCheck::postgresql(configuration.database, errors);
    // Counts the problems that are not mere advice. One Warning alone gives the exit code 0, one
    // Problem gives 1 although the list of errors is empty.
    int flagged = 0;
    // Collected apart from the errors, so that the errors come first in the output whatever the
    // order in the file.
    QString lines;
    for (const Configuration::Problem &problem : configuration.problems) {
        if (!problem.refusal.isEmpty()) {
            errors.append(QStringLiteral("%1 (with -e: %2)")
                              .arg(problem.refusal, problem.foregroundOutcome()));
        } else {
            lines += QStringLiteral("%1: %2\n")
                         .arg(problem.advisory ? QStringLiteral("Warning")
                                               : QStringLiteral("Problem"),
                             problem.text);
            flagged += problem.advisory ? 0 : 1;
        }
    }
    for (const QString &error : errors)
        text += QStringLiteral("Error: %1\n").arg(error);
    text += lines;
    // Not printed when there are only Warnings, although the exit code is 0 then as well.
    if (errors.isEmpty() && configuration.problems.isEmpty())
        text += QStringLiteral("No problems found\n");
    std::fputs(qPrintable(text), stdout);
    return errors.isEmpty() && flagged == 0 ? 0 : 1;
}

// Stops probing until resume(). A second pause changes nothing and writes no record, so repeating
// the command is harmless; an idle service refuses it with a warning.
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

// Does nothing, and says nothing, unless the service runs and is paused. The record tells how long
// the probes of the radios still in doubt will take.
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

// Can be asked in any state, idle ones included: the managers and servers are tested before use,
// and a listener without its object is left out of the list.
QJsonObject Tavelle::statusReport() const
{
    StatusReport::Service service;
    // Standby, paused and running are single words; an idle state gives the whole sentence of
    // serviceStatus(), with the reason in it.
    service.state = state == State::Standby ? QStringLiteral("standby")
        : state != State::Running           ? serviceStatus()
        : radioRegistry.probingPaused()     ? QStringLiteral("paused")
                                            : QStringLiteral("running");
    service.role = state == State::Standby ? QStringLiteral("standby") : QStringLiteral("active");
    service.applicationsConnected = appManager ? qsizetype(appManager->connectionCount()) : 0;
    service.databasePath = fileSite() ? sqlite->path() : QString();
    service.lastDatabaseError = Metrics::global().lastStoreError;
    service.storeEngine = store.engine();
    service.storeLocation = store.location();
    service.lastCommitNanoseconds = radioRegistry.pipeline().lastCommitNanoseconds();
    // A bound socket is asked for its own port, else the port that was asked for is given, so that
    // the report names what could not be opened.
    if (radioManager)
        service.listeners.append(
            { QStringLiteral("radio"), QStringLiteral("UDP"), running.protection.radioAddress,
                radioManager->isBound() ? radioManager->port() : running.radioRegistrationPort,
                radioManager->isBound() });
    if (appManager)
        service.listeners.append({ QStringLiteral("application"), QStringLiteral("TCP"),
            running.protection.applicationAddress,
            appManager->isListening() ? appManager->port() : running.applicationPort,
            appManager->isListening() });
    // The server exists only when a port was configured, so reading the optional is sound.
    // applyReloaded() keeps this true by leaving the port in running as it was when the server was
    // made.
    if (metricsServer)
        service.listeners.append({ QStringLiteral("metrics"), QStringLiteral("TCP"),
            running.metricsAddress, metricsListening ? metricsServer->port() : *running.metricsPort,
            metricsListening });
    // The same rule holds for the console's port, which a reload leaves alone too.
    if (consoleServer)
        service.listeners.append({ QStringLiteral("console"), QStringLiteral("TCP"),
            running.consoleAddress, consoleListening ? consoleServer->port() : *running.consolePort,
            consoleListening });
    return StatusReport::build(radioRegistry, service, clock.nowMsecs());
}

// Looks at the arguments alone and needs no registry. An empty text means that nothing is wrong
// with them; kinds of request without arguments to check get it as well.
QString Tavelle::queryProblem(const ControlRequest &request) const
{
    if (request.kind == ControlRequest::Lookup)
        return RadioLookup::keyProblem(request.key);
    if (request.kind == ControlRequest::List)
        return RadioLookup::listProblem(request.state, request.key);
    return QString();
}

// Answers a request from the registry as a JSON object; a failure is an object whose "error" holds
// the reason.
QJsonObject Tavelle::answerQuery(const ControlRequest &request)
{
    // Comes before the test of the state, because lastReload already says why an idle service did
    // not reload.
    if (request.kind == ControlRequest::Reload)
        return lastReload;
    if (state != State::Running)
        return { { QStringLiteral("error"), serviceStatus() } };
    if (request.kind == ControlRequest::List)
        return RadioLookup::list(radioRegistry, RadioLookup::parseState(request.state),
            RadioLookup::parseEsn(request.key), request.limit);
    const std::optional<RadioLookup::Key> key = RadioLookup::parseKey(request.key);
    QJsonObject answer = RadioLookup::lookup(radioRegistry, *key);
    // A missing "radios" reads as an empty array, so both cases end in the same answer.
    if (answer.value(QStringLiteral("radios")).toArray().isEmpty())
        return { { QStringLiteral("error"),
            QStringLiteral("No radio is known by %1").arg(request.key.trimmed()) } };
    return answer;
}

// Makes lines for people from what answerQuery() returned. For a reload each entry becomes a line
// of its own, and two empty lists become the sentence that nothing changed.
QString Tavelle::queryText(const ControlRequest &request, const QJsonObject &answer) const
{
    if (request.kind != ControlRequest::Reload)
        return RadioLookup::text(answer, QCoreApplication::applicationName());
    QString text;
    for (const QJsonValue &line : answer.value(QStringLiteral("changed")).toArray())
        text += QStringLiteral("Changed: %1\n").arg(line.toString());
    for (const QJsonValue &line : answer.value(QStringLiteral("atNextStart")).toArray())
        text += QStringLiteral("At the next start: %1\n").arg(line.toString());
    if (text.isEmpty())
        text = QStringLiteral("Configuration reloaded: nothing changed\n");
    return text;
}

QString Tavelle::statusText(const QJsonObject &report) const
{
    return StatusReport::text(report);
}

// Takes the figures at the moment of the request and adds them to what Metrics::global() has
// gathered. It also works in standby, where there is no application manager and its figures are 0.
QByteArray Tavelle::metricsExposition() const
{
    Metrics::Gauges gauges;
    gauges.registered = radioRegistry.radioCount(Registered);
    gauges.unconfirmed = radioRegistry.radioCount(Unconfirmed);
    gauges.lost = radioRegistry.radioCount(Lost);
    gauges.applicationsConnected = appManager ? qint64(appManager->connectionCount()) : 0;
    gauges.inDoubt = qint64(radioRegistry.discoverySchedule().size());
    gauges.paused = radioRegistry.probingPaused();
    gauges.active = state != State::Standby;
    // The registry keeps milliseconds and the metric wants seconds: 2500 becomes 2.5.
    gauges.lastCommitSeconds = double(radioRegistry.lastCommitTime()) / 1000;
    gauges.storeFailing = radioRegistry.storeFailing();
    gauges.databaseBytes = fileSite() ? sqlite->fileBytes() : 0;
    gauges.storeEngine = store.engine().toUtf8();
    gauges.storeLocation = store.location().toUtf8();
    // Nanoseconds become seconds: 3,000,000 gives 0.003.
    gauges.lastCommitDurationSeconds
        = double(radioRegistry.pipeline().lastCommitNanoseconds()) / 1e9;
    gauges.applicationQueuedBytes = appManager ? appManager->queuedBytes() : 0;
    gauges.applicationQueueLimitBytes = running.protection.maximumQueuedBytes;
    gauges.version = VersionText;
    gauges.process = ProcessFigures::read();
    return Metrics::global().exposition(gauges);
}

// An empty text means ready. The reasons are tried from the widest to the narrowest: a service
// that does not run, a listener that is missing, a store whose last transaction failed. Only the
// first that applies is given.
QString Tavelle::unreadiness() const
{
    if (state != State::Running)
        return serviceStatus();
    // A listener asked for and not bound, with its reason.
    if (!failure.isEmpty())
        return failure;
    if (radioRegistry.storeFailing())
        return QStringLiteral("the last transaction failed: %1")
            .arg(Metrics::global().lastStoreError);
    return QString();
}

// Fills in what the console shows and needs, and starts it. It must run while the application
// manager exists, and when the console cannot start it adds the reason to the caller's list,
// leaving the rest of the service to run.
void Tavelle::startConsole(const Configuration &configuration, QStringList &unbound)
{
    ConsoleServer::Service console;
    console.facts.version = versionLine();
    console.facts.startedAt = clock.nowMsecs();
    console.facts.dataDirectory = dataDirectory();
    console.facts.storeEngine = store.engine();
    console.facts.storeLocation = store.location();
    // Goes through pause() and resume(), so the console is bound by the same tests and leaves the
    // same records as the commands.
    console.setProbingPaused = [this](bool paused) { paused ? pause() : resume(); };
    consoleServer = std::make_unique<ConsoleServer>(radioRegistry, *appManager, console);
    ConsoleServer::Settings settings;
    settings.address = configuration.consoleAddress;
    settings.port = *configuration.consolePort;
    const QDir directory(dataDirectory());
    // A relative name is looked for in the data directory, and an absolute one stays as it is. An
    // empty name must remain empty: absoluteFilePath() would turn it into the directory itself.
    const auto file = [&directory](const QString &name) {
        return name.isEmpty() ? name : directory.absoluteFilePath(name);
    };
    settings.certificate = file(configuration.consoleCertificate);
    settings.key = file(configuration.consoleKey);
    settings.passwordFile = file(configuration.consolePasswordFile);
    settings.dataDirectory = dataDirectory();
    const QString problem = consoleServer->start(settings);
    // The server object is kept after a failure too, so that the status can list the console as
    // not bound.
    consoleListening = problem.isEmpty();
    if (!consoleListening)
        unbound.append(problem);
}

// Prints the token and a line feed to standard output and nothing else, so that a script can take
// it as it is. A failure goes to standard error with the exit code 1.
int Tavelle::printConsoleToken()
{
    QString error;
    const QByteArray token = ConsoleAccess::existingToken(controlDirectory(), error);
    if (!error.isEmpty()) {
        std::fputs(qPrintable(error + u'\n'), stderr);
        return 1;
    }
    std::fputs((token + '\n').constData(), stdout);
    return 0;
}

// Decides whether this start has to wait for the lead of a shared store. False lets start() go on,
// either because the lead is held already or because there is none to wait for; true means that
// the instance now stands by and takeLead() will continue.
bool Tavelle::standBy()
{
    // This is the way through when takeLead() calls start(): without it the instance would stand
    // by again instead of opening its ports.
    if (lead && lead->isActive())
        return false;
    // A refused value is the rest of the start's to report, as without a lead.
    const bool refuse = !runsInForeground();
    // Read without logging, since start() reads the file again and reports its problems if the
    // answer here is false.
    const Configuration read = Configuration::read(configurationPath(dataDirectory()));
    if (read.database.isEmpty()
        || StoreChoice::engineOf(read.database) != StoreChoice::Engine::Postgresql
        || !StoreChoice::connectionProblem(read.database).isEmpty()
        || (refuse && !read.refusalText().isEmpty()))
        return false;
    const std::chrono::seconds bound(read.leadershipCheckBound);
    // Left out when the process has started over after losing its lead: it then waits for the lead
    // even while the store cannot be reached, instead of failing its start.
    if (!lead && !qEnvironmentVariableIsSet(ActiveStandby::StartedOverVariable)) {
        // A store that cannot be reached at all fails the first start, as it would without a
        // lead, with the store's own account of why: only a reachable store has a lead to wait
        // for. The probe's key is computed by the server, so it is set once it was reached.
        PostgresqlLeadership probe(read.database, read.instanceName, bound);
        // The result does not matter, and the lead is let go at once; only the key tells whether
        // the server was reached. A key of 0 sends start() on to openStore(), which fails with the
        // full reason.
        probe.tryTake();
        probe.release();
        if (probe.key() == 0)
            return false;
    }
    // Now the problems are logged and the values come into force, since the instance stays up with
    // them while it waits.
    running = readConfiguration(refuse);
    const Configuration &configuration = running;
    // Made once, so the two signals are connected once. The settings are wanted in milliseconds
    // and are multiplied in 64 bits: a bound of 10 seconds becomes 10000.
    if (!lead) {
        lead = std::make_unique<ActiveStandby>(
            std::make_unique<PostgresqlLeadership>(
                configuration.database, configuration.instanceName, bound),
            ActiveRole::Settings { qint64(configuration.leadershipCheckBound) * 1000,
                qint64(configuration.takeoverBound) * 1000 },
            configuration.instanceName);
        connect(lead.get(), &ActiveStandby::activated, this, &Tavelle::takeLead);
        connect(lead.get(), &ActiveStandby::steppedDown, this, &Tavelle::leadLost);
    }
    // The metrics endpoint says that this instance stands by; the start that follows the lead
    // opens it again with the ports.
    metricsListening = false;
    if (configuration.metricsPort) {
        metricsServer = std::make_unique<MetricsServer>(
            [this] { return metricsExposition(); }, [this] { return unreadiness(); });
        metricsListening
            = metricsServer->listen(configuration.metricsAddress, *configuration.metricsPort);
    }
    // Set before the lead is asked for below, so that taking it cannot find, or have overwritten,
    // the state of the start that follows.
    state = State::Standby;
    logInformation(
        QStringLiteral("Standing by for the lead of the store %1 as instance %2: no "
                       "radio or application port is open until this instance takes "
                       "it")
            .arg(StoreChoice::displayText(configuration.database), configuration.instanceName));
    lead->start();
    return true;
}

// Goes on from standby to service once the lead is held, by running start() a second time. If that
// start does not reach Running, the lead is given back.
void Tavelle::takeLead(ActiveRole::Load load, const QString &record)
{
    logInformation(record);
    // Must be set before start(), which picks the kind of load by it.
    takeoverLoad = load;
    // Closes the standby's endpoint, so that its port is free when start() opens it again.
    metricsServer.reset();
    start();
    if (state == State::Running)
        return;
    // Held without answering, the lead would keep every standby idle too. The start failed as a
    // first start fails: under the service manager the process ends, in the foreground it stays
    // idle and says why.
    lead->stop();
    logError(QStringLiteral("The lead of the store is given up: the start on it failed: %1")
                 .arg(failure));
    // In the foreground the process stays, so that its status can still be asked. Under the
    // service manager the exit code tells of the failure.
    if (!runsInForeground()) {
        logError(QStringLiteral("Start failed, the process ends: %1").arg(failure));
        flushLog();
        QCoreApplication::exit(EXIT_FAILURE);
    }
}

// Replaces the process instead of taking the service down step by step: stop() would write what
// memory holds into a store that may have another leader by now.
void Tavelle::leadLost(const QString &record)
{
    // Nothing more runs on the event loop before the program starts over, so no group commits
    // meanwhile and no acknowledgement leaves; the sockets close with the program's image.
    logError(record);
    logInformation(QStringLiteral("The process starts over as a standby"));
    flushLog();
    // Returns only when it fails, so the lines after it are the way out for a process that could
    // not be replaced.
    const QString problem = ActiveStandby::startOver();
    logError(
        QStringLiteral("The process cannot start over as a standby: %1; it ends").arg(problem));
    flushLog();
    // Ends without destructors or exit handlers. The destructor would drain the pipeline, which
    // means writing to the store without holding its lead.
    std::_Exit(EXIT_FAILURE);
}

} // namespace TVL
