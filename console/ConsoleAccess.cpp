/*
 * Guards a console with one secret, read from or made in a file that must belong to the service's
 * user alone. prepare() has to succeed before login() can accept anyone, since it loads the secret
 * that logins are compared with. An accepted login stores a session that find() later looks up and
 * renews, and logout(), idleness or a newer login removes. Times come from the caller in
 * milliseconds, so idleness and the windows of wrong logins depend on the values passed in.
 */
#include "console/ConsoleAccess.h"

#include "base/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TVL {

namespace {

// Gives 32 raw bytes whatever the input's length, which equalSecrets() relies on for its loop and
// the session map for its keys.
QByteArray digest(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Reads errno, so it must be called before any other call that may change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString ConsoleAccess::tokenPath(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QStringLiteral("console.token"));
}

// The buffer is filled as 32-bit words, so bytes must be a multiple of 4. The text is twice as
// long: 32 bytes give 64 hex digits.
QByteArray ConsoleAccess::randomHex(int bytes)
{
    QByteArray random(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(random.data()),
        reinterpret_cast<quint32 *>(random.data() + bytes));
    return random.toHex();
}

// The error must be empty on entry, because the end of the method takes any text in it as a
// failure of its own.
QByteArray ConsoleAccess::readPrivateFile(const QString &path, const QString &what, QString &error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // S_ISREG check then refuses. The checks use fstat on this descriptor, so they apply to the
    // very file that is read, even if the path is replaced meanwhile.
    const int descriptor = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        error = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, systemError());
        return {};
    }
    struct stat status
    {
    };
    QByteArray content;
    if (::fstat(descriptor, &status) != 0)
        error = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, systemError());
    else if (!S_ISREG(status.st_mode))
        error = QStringLiteral("%1 %2 is not a regular file").arg(what, path);
    else if (status.st_uid != ::geteuid())
        error = QStringLiteral("%1 %2 belongs to user %3, not to the service's user %4")
                    .arg(what, path)
                    .arg(status.st_uid)
                    .arg(::geteuid());
    else if (status.st_mode & 077)
        error = QStringLiteral("%1 %2 has mode %3, not 0600: others may read or change it")
                    .arg(what, path)
                    .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else {
        // A secret is a line; a file far longer than one is not what was meant.
        content.resize(4096);
        const ssize_t length = ::read(descriptor, content.data(), content.size());
        if (length < 0)
            error = QStringLiteral("%1 %2 cannot be read: %3").arg(what, path, systemError());
        // Cuts the buffer to what was read; a failed read gives -1, which becomes an empty text.
        content.resize(qMax<ssize_t>(length, 0));
    }
    ::close(descriptor);
    if (!error.isEmpty())
        return {};
    const qsizetype end = content.indexOf('\n');
    return (end < 0 ? content : content.left(end)).trimmed();
}

QByteArray ConsoleAccess::existingToken(const QString &dataDirectory, QString &error)
{
    const QString path = tokenPath(dataDirectory);
    const QByteArray token = readPrivateFile(path, QStringLiteral("Console token file"), error);
    // Two hex digits stand for one byte, so 32 characters are the least that can hold 128 bits.
    if (error.isEmpty() && token.size() < 2 * 16)
        error = QStringLiteral("Console token file %1 holds no token of at least 128 bits; "
                               "remove it and start the service to make a new one")
                    .arg(path);
    return error.isEmpty() ? token : QByteArray();
}

QByteArray ConsoleAccess::token(const QString &dataDirectory, QString &error)
{
    const QString path = tokenPath(dataDirectory);
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes creation and the test for an existing file one step, so of two starts at once
    // only one makes the token. A symbolic link at the path also gives EEXIST, and
    // readPrivateFile() then refuses to follow it.
    const int descriptor
        = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST)
            return existingToken(dataDirectory, error);
        error = QStringLiteral("Console token file %1 cannot be made: %2").arg(path, systemError());
        return {};
    }
    const QByteArray token = randomHex(TokenBytes);
    const QByteArray line = token + '\n';
    const bool written = ::write(descriptor, line.constData(), size_t(line.size())) == line.size()
        && ::fsync(descriptor) == 0;
    if (!written)
        error = QStringLiteral("Console token file %1 cannot be written: %2")
                    .arg(path, systemError());
    ::close(descriptor);
    // A partly written file left behind would be taken for the existing token at the next start.
    if (!written) {
        ::unlink(name.constData());
        return {};
    }
    logInformation(
        QStringLiteral("Console token made in %1; tavelle --console-token prints it").arg(path));
    return token;
}

QString ConsoleAccess::prepare(const QString &dataDirectory, const QString &passwordFile)
{
    QString error;
    password = !passwordFile.isEmpty();
    secret = password
        ? readPrivateFile(passwordFile, QStringLiteral("Console password file"), error)
        : token(dataDirectory, error);
    // Only a password file can get here: token() returns either a token or an error.
    if (error.isEmpty() && secret.isEmpty())
        error = QStringLiteral("Console password file %1 holds no password").arg(passwordFile);
    // With the secret empty, login() refuses every attempt.
    if (!error.isEmpty())
        secret.clear();
    return error;
}

bool ConsoleAccess::equalSecrets(const QByteArray &a, const QByteArray &b)
{
    // Digests of equal length, compared without an early end: the time says nothing of
    // where the two differ, nor of the secret's length.
    const QByteArray x = digest(a);
    const QByteArray y = digest(b);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

bool ConsoleAccess::csrfMatches(const Session &session, const QByteArray &token)
{
    // An empty token is refused before the comparison, so it cannot match a session whose own is
    // empty.
    return !token.isEmpty() && equalSecrets(session.csrf, token);
}

void ConsoleAccess::expire(qint64 now)
{
    // A session unused for exactly SessionIdleMs still lives; one millisecond more ends it. Its id
    // is queued for takeEnded() before the entry goes.
    std::erase_if(sessions, [this, now](const auto &entry) {
        const bool idle = now - entry.second.lastUse > SessionIdleMs;
        if (idle)
            ended.push_back(entry.second.id);
        return idle;
    });
    // Below the limit, ended windows stay in the map until their address tries to log in again,
    // which saves a walk over it at each call.
    if (failures.size() >= MaximumTrackedAddresses)
        std::erase_if(failures,
            [now](const auto &entry) { return now - entry.second.windowStart >= LoginWindowMs; });
}

ConsoleAccess::Login ConsoleAccess::login(
    const QByteArray &given, const QHostAddress &peer, qint64 now, Session &session)
{
    expire(now);
    const QString address = peer.toString();
    auto tracked = failures.find(address);
    // The window runs from the first wrong login and later ones do not extend it. After wrong
    // logins at 0, 10, 20, 30 and 40 seconds, one at 50 is refused unread and one at 60 starts
    // afresh.
    if (tracked != failures.end() && now - tracked->second.windowStart >= LoginWindowMs) {
        failures.erase(tracked);
        tracked = failures.end();
    }
    if (tracked != failures.end() && tracked->second.count >= LoginFailuresPerWindow) {
        if (const qint64 count = limitedLogins.occurred())
            logWarning(QStringLiteral("Console login from %1 refused unread: %2 wrong logins "
                                      "came from it within a minute (%3 refused so since the "
                                      "last report)")
                           .arg(address)
                           .arg(tracked->second.count)
                           .arg(count));
        return Login::Limited;
    }
    // Without the test for an empty secret, an empty login would match after prepare() failed.
    if (secret.isEmpty() || !equalSecrets(secret, given)) {
        if (tracked == failures.end()) {
            // expire() has already dropped the ended windows, so a map still full holds running
            // ones, and the oldest makes room.
            if (failures.size() >= MaximumTrackedAddresses)
                failures.erase(std::min_element(
                    failures.begin(), failures.end(), [](const auto &a, const auto &b) {
                        return a.second.windowStart < b.second.windowStart;
                    }));
            tracked = failures.emplace(address, Failures { now, 0 }).first;
        }
        ++tracked->second.count;
        if (const qint64 count = wrongLogins.occurred())
            logWarning(
                QStringLiteral("Console login from %1 refused: wrong %2 (%3 refused since "
                               "the last report)")
                    .arg(address, password ? QStringLiteral("password") : QStringLiteral("token"))
                    .arg(count));
        return Login::Wrong;
    }
    // Idle sessions went in expire() above, so the one pushed out here is still live.
    if (sessions.size() >= size_t(MaximumSessions)) {
        const auto oldest = std::min_element(sessions.begin(), sessions.end(),
            [](const auto &a, const auto &b) { return a.second.useOrder < b.second.useOrder; });
        ended.push_back(oldest->second.id);
        sessions.erase(oldest);
    }
    session = Session { randomHex(SessionIdBytes), randomHex(TokenBytes), now, ++uses };
    // The map's key is the digest, while the entry keeps the id itself for takeEnded() to report.
    sessions.emplace(digest(session.id), session);
    logInformation(QStringLiteral("Console login from %1").arg(address));
    return Login::Accepted;
}

// The pointer leads into the map and holds until that session is erased, which login(), expire(),
// logout() or a later find() may do.
const ConsoleAccess::Session *ConsoleAccess::find(const QByteArray &id, qint64 now)
{
    if (id.isEmpty())
        return nullptr;
    const auto found = sessions.find(digest(id));
    if (found == sessions.end())
        return nullptr;
    // Checked here too, so that a session gone idle since the last expire() is ended rather than
    // renewed.
    if (now - found->second.lastUse > SessionIdleMs) {
        ended.push_back(found->second.id);
        sessions.erase(found);
        return nullptr;
    }
    found->second.lastUse = now;
    found->second.useOrder = ++uses;
    return &found->second;
}

void ConsoleAccess::logout(const QByteArray &id)
{
    // An id with no session erases nothing.
    sessions.erase(digest(id));
}

} // namespace TVL
