#pragma once

#include "base/Log.h"
#include "qtservice/ControlRequest.h"
#include "qtservice/QtService.h"
#include "registry/ActiveRole.h"
#include "registry/Clock.h"
#include "registry/Registry.h"
#include "service/Configuration.h"
#include "service/StoreChoice.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <memory>

namespace TVL {

class ActiveStandby;
class ApplicationManager;
class ConsoleServer;
class MetricsServer;
class PostgresqlStore;
class RegistrationManager;
class SqliteSite;

// The service object: owns the store, the registry with its timers, the configuration and,
// from start() to stop(), the two sockets' managers, and wires them together. The rules live
// in the registry, the statements in the store, the wire formats in their codecs.
class Tavelle : public QObject, public QtService<QCoreApplication>
{
    Q_OBJECT

public:
    Tavelle(int argc, char **argv);
    // With a clock of the caller's, which outlives the service (tests move it by hand).
    Tavelle(int argc, char **argv, const Clock &clock);
    ~Tavelle() override;

    // "<root>/Kestrane/Tavelle", root being $TAVELLE_DATA_ROOT or /var/lib; created if missing.
    QString dataDirectory() const;
    // "Tavelle 1.38.3 Build 27"
    QString versionLine() const;

    // The registry the managers work on; tests drive it directly.
    Registry &registry() { return radioRegistry; }
    const Registry &registry() const { return radioRegistry; }

    // The managers while the service runs, else null.
    RegistrationManager *registrationManager() const { return radioManager; }
    ApplicationManager *applicationManager() const { return appManager; }

    // The framework's hooks, public so that tests can drive a service object directly.
    void start() override;
    void stop() override;
    // SIGHUP: reads tvl.cfg again. The probe pace, the network rules and the limits change at
    // once, and application connections the new rule refuses are closed; the ports and the
    // addresses at the next start. A file with a value that cannot be used changes nothing.
    void reloadConfiguration() override;
    // One line for the service manager: what runs, or why the service is idle.
    QString serviceStatus() const override;
    // The data directory, worked out without the application names that start() sets, since
    // the controlling commands never start the service.
    QString controlDirectory() const override;
    // -backup, the service's end: a snapshot of tvl.db sent on connection by DatabaseBackup
    // while the service goes on; refused unless the service runs with its database open.
    void backup(int connection, const QString &path) override;
    // -backup, the command's end: the copy written to path by DatabaseBackup::receive().
    QString receiveBackup(
        const QString &path, const std::function<int(QString &problem)> &connect) override;
    // -restore: DatabaseRestore on the data directory, reporting to the operator.
    int restore(const QString &path, bool dropBadRows) override;
    // --copy-database: every radio of one store into another (StoreCopy), each store a tvl.db
    // or a connection text (StoreChoice); the source read through a snapshot, as a backup.
    int copyDatabase(const QString &from, const QString &to, bool replace) override;
    // Empty after a start that brought up the database and both sockets; else why not.
    QString startFailure() const override { return failure; }
    QJsonObject statusReport() const override;
    QString statusText(const QJsonObject &report) const override;
    // --lookup and --list from the registry (RadioLookup); --reload: what the reload just done
    // changed at once and what waits for the next start.
    QJsonObject answerQuery(const ControlRequest &request) override;
    QString queryProblem(const ControlRequest &request) const override;
    QString queryText(const ControlRequest &request, const QJsonObject &answer) const override;
    // Reads file, or tvl.cfg of the data directory, as a start would and prints what it found.
    int checkConfiguration(const QString &file) override;
    // The metrics exposition as the endpoint serves it, for --metrics.
    QByteArray metricsExposition() const override;
    // Why /-/ready refuses: the service idle, a listener asked for and not bound, or the store
    // not committing; empty when it does all of its job.
    QString unreadiness() const;
    // -pause and -resume: probing and giving up stop and start again (Registry).
    void pause() override;
    void resume() override;
    // --console-token: the token of the data directory's console, or why there is none.
    int printConsoleToken() override;

private:
    enum class State {
        Stopped,
        Running,
        DatabaseUnavailable,
        SchemaUnavailable,
        DataDirectoryUnsafe,
        ConfigurationRefused,
        StoreUnavailable,
        Standby
    };

    // With a PostgreSQL store another instance may lead: the start stands by, with only the
    // control socket and the metrics endpoint up, and the rest of it comes when the lead is
    // taken. False when there is no lead to wait for, or it is held: the start goes on.
    bool standBy();
    // The lead is taken: the rest of the start, the registry loaded as load says.
    void takeLead(ActiveRole::Load load, const QString &record);
    // The lead is gone: not one more acknowledgement, and the process stands by afresh.
    void leadLost(const QString &record);

    // Opens the store tvl.cfg's database key names (tvl.db in the data directory without it),
    // which the registry's store forwards to from then on; false, with failure and state set
    // and the records logged, when it cannot be opened.
    bool openStore();
    // Why a connection text cannot be used as given, empty when it can be tried.
    static QString connectionRefusal(const QString &database);
    // The file's features while the radios are kept in tvl.db, else null.
    SqliteSite *fileSite() const;
    // tvl.cfg read afresh, each problem with it logged as a Warning but for the values that
    // cannot be used as given when refused is set: the caller says why those are not used.
    Configuration readConfiguration(bool refused) const;
    // The configuration file: the one --config names, else tvl.cfg in directory.
    QString configurationPath(const QString &directory) const;
    // Gives the managers the reloaded rules and limits, and logs each change.
    void applyReloaded(const Configuration &reloaded);
    // Radios loaded, how long that took, and what probing those in doubt will take.
    void logLoadSummary(qint64 elapsedMs) const;
    // Logs a backup's outcome.
    void backupFinished(const QString &problem);
    // The sinks and the flush they replaced, put back when the service object goes.
    TVL::LogSink previousLogSink;
    TVL::LogUtf8Sink previousLogUtf8Sink;
    TVL::LogFlush previousLogFlush;
    Clock systemClock;
    const Clock &clock;

    // The store the registry holds, forwarding to the engine of this start: tvl.db's, kept from
    // the first start on it (its connection is set up once per process), or PostgreSQL's, made
    // at each start on it.
    StoreChoice store;
    std::unique_ptr<SqliteSite> sqlite;
    std::unique_ptr<PostgresqlStore> postgresql;
    // Whether this start keeps the radios in tvl.db.
    bool onFile = false;
    Registry radioRegistry;
    ApplicationManager *appManager = nullptr;
    RegistrationManager *radioManager = nullptr;
    bool initialised = false;
    State state = State::Stopped;
    QString failure;
    // The values the service runs with: of its start, then of the last reload that applied.
    Configuration running;
    // What the last reloadConfiguration() did, as --reload answers it.
    QJsonObject lastReload;
    bool metricsListening = false;
    // Where the client of the backup under way puts it.
    QString backupTarget;
    // While the service runs with metricsPort set.
    std::unique_ptr<MetricsServer> metricsServer;
    // While the service runs with consolePort set; consoleListening once it listens.
    std::unique_ptr<ConsoleServer> consoleServer;
    bool consoleListening = false;
    // Opens the console of the configuration; a failure is added to failure's reasons.
    void startConsole(const Configuration &configuration, QStringList &unbound);
    // With a PostgreSQL store: the lead among the instances on it, from the first start on.
    std::unique_ptr<ActiveStandby> lead;
    // How the start that follows the taking of the lead loads the registry.
    ActiveRole::Load takeoverLoad = ActiveRole::Load::StartupRules;
};

} // namespace TVL
