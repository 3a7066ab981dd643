#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <atomic>

namespace TVL {

// How a backup travels from the service to the command that asked for it, on the control
// connection: "copy <size>\n", then the file's size bytes, then "done <SHA-256 in hex>\n"; or,
// instead, "error <reason>\n" when the copy could not be made. The sender blocks on the
// socket as the receiver falls behind, so neither side holds more than one buffer of it.
class BackupStream
{
public:
    // Sends the whole of file (read from its start) on connection, a non-blocking stream
    // socket. stop is looked at whenever the socket has no room; a stopped send fails. Returns
    // an empty text when the last line went out, else what went wrong.
    static QString send(int connection, int file, const std::atomic_bool &stop);
    // Sends "error <problem>" on connection, as far as it takes it at once.
    static void sendError(int connection, const QString &problem);
    // Reads a copy from connection into file, checking its size and checksum. Returns an
    // empty text when the whole copy came and is sound, else what went wrong (the service's
    // own reason when it sent one).
    static QString receive(int connection, int file, const QDeadlineTimer &deadline);

    // The most a reader buffers: one read's worth.
    static constexpr int BufferSize = 256 * 1024;
};

} // namespace TVL
