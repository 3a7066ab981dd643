#pragma once

// A small service framework for Linux: it parses the service command line, runs the Qt event
// loop, turns SIGTERM/SIGINT into an orderly stop() and writes the event log (standard error in
// the foreground, syslog or the journal under the service manager). The service derives from
// QtService<Application> and overrides the hooks.
//
// Under systemd it speaks the notify protocol (READY, STATUS, RELOADING, STOPPING, WATCHDOG),
// and a running service answers the controlling commands (-terminate, -pause, -resume,
// -command, -version) on the Unix socket named by setControlSocketName() in controlDirectory().
// -install writes a systemd unit named after the service in lower case ("tavelle.service") into
// /etc/systemd/system, or into $<NAME>_UNIT_DIR when that is set, NAME being the service name
// in capitals; $<NAME>_DATA_ROOT, when set, is passed on to the unit's environment. -version
// and -uninstall also see a unit that a package put in /usr/lib/systemd/system (or in
// $<NAME>_PACKAGE_UNIT_DIR); -uninstall disables the unit and leaves a package's file alone.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class QtServiceBasePrivate;
struct ControlRequest;

class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error, Warning, Information };

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);
    // The line -version prints as the service's version, such as "Tavelle 1.38.3 Build 27".
    void setVersionLine(const QString &line);
    // The file name of the control socket in controlDirectory(); without one there is none.
    void setControlSocketName(const QString &name);
    // The file in controlDirectory() that the running service holds locked for its whole life,
    // so that a second one on the directory refuses to start; without one there is no lock.
    void setLockFileName(const QString &name);

    // Runs the command given on the command line and returns the process exit code: 0 when it
    // worked, 1 when it failed (with a message on standard error), 2 for a usage error.
    int exec();

    // Writes one event. id, category and data are accepted for the interface's sake; the Linux
    // logs have no use for them.
    void logMessage(const QString &message, MessageType type = Success, int id = 0,
        uint category = 0, const QByteArray &data = QByteArray());

    // The one service object of the process, or null before it is built.
    static QtServiceBase *instance();

    // Writes one event as logMessage does, for code that runs without a service object (unit
    // tests of a subsystem, say).
    static void writeEvent(MessageType type, const QString &message);
    // Writes out at once the events logged so far. They are otherwise written together at the
    // end of the event being handled; before work that holds the event loop for long they must
    // be out already.
    static void flushEvents();

    // Where events go instead of the log while set: tests capture them in-process.
    using LogSink = std::function<void(MessageType, const QString &)>;
    static void setLogSink(LogSink sink);
    // The word used for a type in foreground records ("Success", "Error", ...).
    static QString typeName(MessageType type);

protected:
    virtual void start() = 0;
    virtual void stop() { }
    virtual void pause() { }
    virtual void resume() { }
    virtual void processCommand(int code) { Q_UNUSED(code); }
    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

    // Called on the event loop when the service manager asks for a reload (SIGHUP). The
    // process goes on running whatever the hook does.
    virtual void reloadConfiguration() { }
    // One line the service manager shows as the service's state; empty for none. Asked right
    // after start() and every 2 seconds while the service runs; only a change is sent.
    virtual QString serviceStatus() const { return QString(); }
    // The directory of the control socket; empty for none. Asked by the service and by the
    // controlling commands, which never call start(), so the answer must not depend on
    // anything start() sets up. The service creates the directory when it is missing.
    virtual QString controlDirectory() const { return QString(); }
    // Why the last start() could not do its job, empty when it could. Under the service
    // manager a failed start ends the process with exit code 1 after logging this as an
    // Error; in the foreground the service runs on as it can.
    virtual QString startFailure() const { return QString(); }
    // Whether the service runs in the foreground (-e), where a start that cannot do all of its
    // job runs on as it can; false under the service manager and before the run.
    bool runsInForeground() const;
    // The file "--config FILE" named, made absolute, for every command of the process; empty
    // when none was given and the service reads its own.
    QString configurationFile() const;
    // What the running service reports to -version beside the framework's own fields
    // (version, pid, uptime): asked on the event loop for every status request.
    virtual QJsonObject statusReport() const { return QJsonObject(); }
    // The lines -version prints for a report of statusReport()'s form, each ending in a line
    // feed. Called in the controlling process, which never started the service.
    virtual QString statusText(const QJsonObject &report) const
    {
        Q_UNUSED(report);
        return QString();
    }
    // --check-config [FILE]: prints the effective configuration of file (the service's own
    // when empty) and every problem with it, starts nothing and returns the exit code: 0 when
    // there is no problem, 1 when there is one.
    virtual int checkConfiguration(const QString &file);
    // --console-token: prints the secret that logs in to the service's web console, read where
    // the service keeps it (no running service needed); returns the exit code.
    virtual int printConsoleToken();
    // What --metrics prints of the running service: its metrics exposition. Asked on the
    // event loop; empty for none.
    virtual QByteArray metricsExposition() const { return QByteArray(); }
    // Whether processCommand() takes the code; -command refuses every other one. None by
    // default.
    virtual bool acceptsCommand(int code) const
    {
        Q_UNUSED(code);
        return false;
    }

    // --lookup, --list and --reload, asked on the event loop (a Reload right after
    // reloadConfiguration() has run): the answer, or an object whose "error" says why there is
    // none (a radio not known, a reload refused), which the command prints and exits 1 with.
    // By default every one is refused.
    virtual QJsonObject answerQuery(const ControlRequest &request);
    // Why request names something the service cannot understand (a malformed key or state):
    // the command then exits 2 without asking. Called in the controlling process, which never
    // started the service, and again in the service. Empty by default.
    virtual QString queryProblem(const ControlRequest &request) const;
    // The lines the command prints for an answer of answerQuery(), each ending in a line feed.
    // Called in the controlling process. By default the answer's JSON.
    virtual QString queryText(const ControlRequest &request, const QJsonObject &answer) const;

    // Called on the event loop for "-backup FILE": connection is the request's stream socket
    // (non-blocking), now the service's to send a copy of its data on, in the form its
    // receiveBackup() reads, and to close. path is where the command puts the copy, for the
    // records only: the service writes nothing there. The event loop must go on serving
    // meanwhile. By default the request is refused.
    virtual void backup(int connection, const QString &path);
    // Runs "-backup FILE" in the controlling process, with its user's rights: calls connect
    // for the connection to the service (-1 with the reason in its argument when there is
    // none), reads the copy the service's backup() sends, and writes it to the new file path,
    // which is absolute. Returns an empty text when the copy is in place and synced, else the
    // reason, in one line; nothing is then left at path. By default no copy is made.
    virtual QString receiveBackup(
        const QString &path, const std::function<int(QString &problem)> &connect);
    // Runs "-restore FILE [--drop-bad-rows]" in the controlling process, which has made sure
    // the service does not run and holds the data directory's instance lock meanwhile; path is
    // absolute. dropBadRows: the copy may be installed without the records in it that the
    // service cannot use, where it is otherwise refused. Returns the exit code: 0 when the copy
    // is installed, 1 (with the reason on standard error) when nothing was changed. By default
    // nothing is restored.
    virtual int restore(const QString &path, bool dropBadRows);

private:
    QtServiceBasePrivate *d;
    friend class QtServiceBasePrivate;
    friend class ServiceRunner;
};

template <typename Application> class QtService : public QtServiceBase
{
public:
    QtService(int argc, char **argv, const QString &name) : QtServiceBase(argc, argv, name) { }
    ~QtService() override { delete app; }

protected:
    Application *application() const { return app; }
    void createApplication(int &argc, char **argv) override { app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application *app = nullptr;
};
