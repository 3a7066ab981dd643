#pragma once

#include "Clock.h"
#include "DatabaseFileMonitor.h"
#include "ProtectionSettings.h"
#include "Registry.h"
#include "SubscriberStore.h"

#include "QtService.h"

#include <QCoreApplication>
#include <QObject>
#include <QSqlDatabase>

#include <memory>

class QSettings;
class QTcpSocket;

namespace TVL {

class ApplicationManager;
class RegistrationManager;

// The service object: owns the database, the registry with its timers, the configuration and,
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

    // What the managers call: the registry's operations, grouped as the caller says.
    Registry &registry() { return radioRegistry; }
    const Registry &registry() const { return radioRegistry; }
    // Sends one RadioStatus per radio, in ESN order, to a newly connected application.
    void sendAllRadios(QTcpSocket *connection);

    // The managers while the service runs, else null.
    RegistrationManager *registrationManager() const { return radioManager; }
    ApplicationManager *applicationManager() const { return appManager; }

    // The framework's hooks, public so that tests can drive a service object directly.
    void start() override;
    void stop() override;
    // SIGHUP: reads tvl.cfg again; the probe pace changes at once, the ports at the next start.
    void reloadConfiguration() override;
    // One line for the service manager: what runs, or why the service is idle.
    QString serviceStatus() const override;
    // The data directory, worked out without the application names that start() sets, since
    // the controlling commands never start the service.
    QString controlDirectory() const override;

private:
    enum class State {
        Stopped,
        Running,
        DatabaseUnavailable,
        SchemaUnavailable,
        DataDirectoryUnsafe
    };

    // Opens tvl.db, first setting aside a write-ahead log that is not its own.
    bool openDatabase();
    // protection may be null when only the rest is wanted; its bad values are logged as Errors.
    void readConfiguration(quint32 &period, quint16 &radioPort, quint16 &applicationPort,
        ProtectionSettings *protection = nullptr);
    void flushOutput();
    // When the open file was removed or replaced, writes the registry into the file now at the
    // path (a usable replacement keeps its rows) or into a new one; checks at most once a second
    // unless told to check now.
    void checkDatabaseFile(bool now);
    // "yyyyMMdd-HHmmss" in local time, for the names of files set aside.
    QString fileStamp() const;

    Clock systemClock;
    const Clock &clock;

    QSqlDatabase database;
    SubscriberStore store;
    Registry radioRegistry;
    QSettings *settings = nullptr;
    ApplicationManager *appManager = nullptr;
    RegistrationManager *radioManager = nullptr;
    bool initialised = false;
    State state = State::Stopped;
    quint16 radioPort = 0;
    quint16 applicationPort = 0;
    // Made with the connection at the first start.
    std::unique_ptr<DatabaseFileMonitor> databaseMonitor;
    qint64 lastFileCheck = 0;
};

} // namespace TVL
