#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

// The controlling side of the control socket: connects, sends one request line and reads the
// one answer line, blocking with a timeout (or hands the connection on, for a backup's copy).
// No event loop is needed.
class ControlClient
{
public:
    enum Outcome {
        Answered, // answer holds the line, without its line feed
        NotRunning, // nothing listens on the path: no socket, a stale one, or another file
        Unreachable, // something else went wrong; problem says what
    };
    struct Reply
    {
        Outcome outcome = NotRunning;
        QByteArray answer;
        QString problem;
    };

    static Reply send(const QString &path, const QByteArray &request, int timeoutMs = 5000);
    // Connects and sends request, leaving the answer to the caller: the connected socket
    // (non-blocking, the caller's to close), or -1 with reply's outcome and problem set.
    static int open(const QString &path, const QByteArray &request, Reply &reply,
        const QDeadlineTimer &deadline);
    // Whether a process accepts connections on path. Connecting is enough to tell; nothing
    // is sent.
    static bool isListening(const QString &path);
};
