#pragma once

#include <QByteArray>
#include <QString>

// The controlling side of the control socket: connects, sends one request line and reads the
// one answer line, blocking with a timeout. No event loop is needed.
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
    // Whether a process accepts connections on path. Connecting is enough to tell; nothing
    // is sent.
    static bool isListening(const QString &path);
};
