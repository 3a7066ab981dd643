/*
 * Answers one-line requests on a Unix stream socket, one per connection, from the event loop.
 * listen() claims the path and has a notifier watch the descriptor; connectionArrived() wraps what
 * it accepts in a QLocalSocket with a deadline; requestArrived() waits for a whole line, parses it
 * and answers it directly, through a callback or ahead of a signal. answer() ends a connection,
 * but a backup's descriptor leaves with its signal instead. A non-empty socketPath marks the
 * listening state that close() undoes.
 */
#include "qtservice/ControlServer.h"

#include "qtservice/ControlClient.h"
#include "qtservice/ControlRequest.h"
#include "qtservice/EventLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How long a connection may take to send its request before it is dropped.
constexpr int RequestTimeoutMs = 5000;

// Reads errno as it stands, so listen() builds its message before the cleanup calls that could
// overwrite it.
QString errorText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void warn(const QString &text)
{
    EventLog::write(QtServiceBase::Warning, text);
}

} // namespace

ControlServer::ControlServer()
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(DescriptorPauseMs);
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (notifier)
            notifier->setEnabled(true);
    });
}

ControlServer::~ControlServer()
{
    close();
}

bool ControlServer::listen(const QString &path, const QString &serviceName)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    // An equal length is refused too: the zeroed address must keep one byte to end the name, as
    // memcpy() copies none.
    if (size_t(name.size()) >= sizeof address.sun_path) {
        warn(QStringLiteral("Control socket not started: the path %1 is too long").arg(path));
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));

    struct stat status;
    // lstat() looks at a symbolic link itself, so a link to a socket counts as being in the way
    // and is not followed.
    if (::lstat(name.constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            warn(QStringLiteral("Control socket not started: %1 is in the way").arg(path));
            return false;
        }
        // Must come before the unlink: bind() fails on a path that exists, stale or not, but
        // removing a served socket would cut the other instance off from its clients.
        if (ControlClient::isListening(path)) {
            EventLog::write(QtServiceBase::Error,
                QStringLiteral("Another instance of %1 is running (control socket "
                               "%2); this one runs without control")
                    .arg(serviceName, path));
            return false;
        }
        // Left behind by a process that ended without removing it.
        ::unlink(name.constData());
    }

    // Non-blocking, because connectionArrived() accepts until nothing is left and would otherwise
    // hang the event loop on its last call.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        warn(QStringLiteral("Control socket not started: %1").arg(errorText()));
        return false;
    }
    // The mask makes the socket private from its first moment; chmod states it outright.
    const mode_t mask = ::umask(0177);
    // bind() creates the file with 0777 less the mask, here 0600. The result is kept so that the
    // old mask is back before either outcome is handled.
    const int bound
        = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::umask(mask);
    if (bound != 0 || ::chmod(name.constData(), 0600) != 0 || ::listen(descriptor, 8) != 0) {
        warn(QStringLiteral("Control socket not started: %1: %2").arg(path, errorText()));
        ::close(descriptor);
        // Only a successful bind() made the file; after a failed one, whatever is at the path
        // belongs to someone else.
        if (bound == 0)
            ::unlink(name.constData());
        return false;
    }
    // Accepted here rather than by QLocalServer, which on any failed accept (no descriptor
    // left, say) closes itself and removes the socket file for good.
    listening = descriptor;
    notifier = new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ControlServer::connectionArrived);
    // Set last, so that close() after a failed listen() finds it empty and touches neither
    // descriptor nor file.
    socketPath = path;
    return true;
}

void ControlServer::close()
{
    if (socketPath.isEmpty())
        return;
    resumeTimer.stop();
    // The notifier goes before its descriptor is closed, so it never watches a number that the
    // system may have given to another file.
    delete notifier;
    notifier = nullptr;
    ::close(listening);
    listening = -1;
    ::unlink(QFile::encodeName(socketPath).constData());
    socketPath.clear();
}

void ControlServer::connectionArrived()
{
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's flags, so both are asked for
        // again.
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the backlog; asking again at once would only spin.
                notifier->setEnabled(false);
                resumeTimer.start();
            }
            return;
        }
        auto *connection = new QLocalSocket(this);
        if (!connection->setSocketDescriptor(qintptr(descriptor))) {
            ::close(descriptor);
            delete connection;
            continue;
        }
        // Bounds what a client can make the service hold: 4095 + 16 = 4111 bytes for the longest
        // line, and one more to tell a longer one.
        connection->setReadBufferSize(ControlRequest::MaximumLength + 1);
        connect(connection, &QLocalSocket::readyRead, this, &ControlServer::requestArrived);
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        // A child of the connection, so that a backup's wait can call it off.
        auto *timeout = new QTimer(connection);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, connection, &QLocalSocket::abort);
        // Runs from the accept and is not stopped by an answer, so a client that is slow to take
        // its answer is cut off as well.
        timeout->start(RequestTimeoutMs);
    }
}

void ControlServer::requestArrived()
{
    // sender() is set only while a signal is being delivered, so this slot cannot be called
    // directly.
    auto *connection = qobject_cast<QLocalSocket *>(sender());
    if (!connection->canReadLine()) {
        // With 4111 bytes here and no line feed among them, the finished line would have at least
        // 4112. Below that the rest may still come, and the next readyRead tries again.
        if (connection->bytesAvailable() >= ControlRequest::MaximumLength)
            answer(connection, "error request too long");
        return;
    }
    const QByteArray line = connection->readLine(ControlRequest::MaximumLength + 1);
    if (line.size() > ControlRequest::MaximumLength || !line.endsWith('\n')) {
        answer(connection, "error request too long");
        return;
    }
    const std::optional<ControlRequest> request = ControlRequest::parse(line.chopped(1));
    if (!request) {
        answer(connection, "error unknown request");
        return;
    }
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    switch (request->kind) {
    case ControlRequest::Status:
        answer(connection, "running " + pid);
        break;
    case ControlRequest::Metrics:
        // Base64 keeps an exposition of many lines on the one line an answer may have.
        answer(connection, "metrics " + (metrics ? metrics() : QByteArray()).toBase64());
        break;
    case ControlRequest::Report:
        answer(connection, "report " + (report ? report() : QByteArray("{}")));
        break;
    case ControlRequest::Terminate:
        answer(connection, "stopping " + pid);
        emit terminateRequested();
        break;
    case ControlRequest::Pause:
        answer(connection, "ok");
        emit pauseRequested();
        break;
    case ControlRequest::Resume:
        answer(connection, "ok");
        emit resumeRequested();
        break;
    case ControlRequest::Command:
        if (!knowsCommand || !knowsCommand(request->code)) {
            answer(connection, "error unknown command " + QByteArray::number(request->code));
            break;
        }
        answer(connection, "ok");
        emit commandRequested(request->code);
        break;
    case ControlRequest::Lookup:
    case ControlRequest::List:
    case ControlRequest::Reload:
        answer(connection, queries ? queries(*request) : QByteArray("error not supported"));
        break;
    case ControlRequest::Backup: {
        // The copy travels on this connection, sent by a thread of the service's with
        // blocking writes; it takes a descriptor of its own, and the socket object goes.
        const int descriptor = ::fcntl(int(connection->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        // Stops further calls to this object's slots before the abort. The duplicate keeps the
        // client's connection open when abort() closes the socket object's own descriptor.
        disconnect(connection, nullptr, this, nullptr);
        connection->abort();
        connection->deleteLater();
        if (descriptor < 0) {
            warn(QStringLiteral("Backup request refused: %1").arg(errorText()));
            break;
        }
        emit backupRequested(descriptor, request->path);
        break;
    }
    }
}

void ControlServer::refuse(int connection, const QString &problem)
{
    QString text = problem;
    text.replace(u'\n', u' ').replace(u'\r', u' ');
    // At most 6 + 4103 + 1 = 4110 bytes, within the 4111 of MaximumLength.
    const QByteArray line = "error " + text.toUtf8().left(ControlRequest::MaximumLength - 8) + '\n';
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the process. Only an interrupted call is repeated; after any other failure the
    // connection is just closed.
    while (::send(connection, line.constData(), size_t(line.size()), MSG_NOSIGNAL) < 0
        && errno == EINTR) { }
    ::close(connection);
}

void ControlServer::answer(QLocalSocket *connection, const QByteArray &line)
{
    // Anything the client sends after its first line must not be taken as a second request.
    disconnect(connection, &QLocalSocket::readyRead, this, &ControlServer::requestArrived);
    connection->write(line + '\n');
    // Closes only once the buffered answer has been written, unlike abort(), which would drop it.
    connection->disconnectFromServer();
}
