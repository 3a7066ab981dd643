#pragma once

#include "base/RateLimitedWarning.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <map>
#include <utility>
#include <vector>

namespace TVL {

// Who may use the console. The secret is a random token the service keeps in a file of the data
// directory that only its owner may read (made at the first start with the console on), or the
// one password of a file the operator names instead. A login with it opens a session: a random
// id the browser sends back as a cookie, with a CSRF token of its own that every action must
// carry. Sessions live in memory only (a restart logs everyone out), at most MaximumSessions of
// them, each until it has gone unused for SessionIdleMs. Wrong logins are counted per address:
// past LoginFailuresPerWindow in LoginWindowMs the address is refused without a look at what it
// sends until the window ends. Every secret is compared in constant time.
class ConsoleAccess
{
public:
    static constexpr int TokenBytes = 32;
    static constexpr int SessionIdBytes = 32;
    static constexpr int MaximumSessions = 64;
    static constexpr qint64 SessionIdleMs = 30 * 60 * 1000;
    static constexpr int LoginFailuresPerWindow = 5;
    static constexpr qint64 LoginWindowMs = 60 * 1000;
    // Addresses whose wrong logins are remembered at once; beyond it the oldest windows go.
    static constexpr size_t MaximumTrackedAddresses = 4096;

    // "console.token" in the data directory.
    static QString tokenPath(const QString &dataDirectory);
    // The token of the data directory, made when there is none yet; empty with error set when
    // the file cannot be made or read, or when others may read or change it.
    static QByteArray token(const QString &dataDirectory, QString &error);
    // The token as --console-token prints it: the file must be there already.
    static QByteArray existingToken(const QString &dataDirectory, QString &error);

    // The secret logins are compared with: the password of passwordFile when one is named,
    // else the data directory's token. An empty text, or why the console cannot be opened.
    QString prepare(const QString &dataDirectory, const QString &passwordFile);
    // Whether a login names a password ({"password":...}) rather than the token.
    bool usesPassword() const { return password; }

    enum class Login { Accepted, Wrong, Limited };
    struct Session
    {
        QByteArray id;
        QByteArray csrf;
        qint64 lastUse = 0;
        // Uses in order, so that the least recently used is known among uses of one millisecond.
        quint64 useOrder = 0;
    };
    // A login from peer at now (ms) with secret: on Accepted, session is the new one.
    Login login(const QByteArray &secret, const QHostAddress &peer, qint64 now, Session &session);
    // The live session of the cookie's id, its last use moved to now; null when there is none.
    const Session *find(const QByteArray &id, qint64 now);
    void logout(const QByteArray &id);
    // Forgets the sessions unused past SessionIdleMs and the windows of wrong logins that ended.
    void expire(qint64 now);
    // The ids of the sessions that ended by themselves since the last call: gone idle, or the
    // least recently used pushed out by a login past MaximumSessions. A logout is not among
    // them: its caller ends what the session held.
    std::vector<QByteArray> takeEnded() { return std::exchange(ended, {}); }
    static bool csrfMatches(const Session &session, const QByteArray &token);
    // Two byte strings compared in time that depends on neither's content.
    static bool equalSecrets(const QByteArray &a, const QByteArray &b);

private:
    static QByteArray randomHex(int bytes);
    // Reads a file only its owner may read and change: a regular file of this user's, not a
    // link, with no permission for group or others; its first line, trimmed.
    static QByteArray readPrivateFile(const QString &path, const QString &what, QString &error);

    QByteArray secret;
    bool password = false;
    // By the SHA-256 of the id, so that finding one does not compare the id itself byte by byte.
    std::map<QByteArray, Session> sessions;
    std::vector<QByteArray> ended;
    quint64 uses = 0;
    struct Failures
    {
        qint64 windowStart = 0;
        int count = 0;
    };
    // By the address's text.
    std::map<QString, Failures> failures;
    RateLimitedWarning wrongLogins;
    RateLimitedWarning limitedLogins;
};

} // namespace TVL
