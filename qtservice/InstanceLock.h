#pragma once

#include <QString>

// Holds a service's data directory for the life of the process: an exclusive flock(2) on the
// file "<directory>/<name>.lock", which the kernel lets go when the process ends however it ends,
// so a crash leaves nothing stale behind. The holder's process id is written into the file for
// the refusal a second instance prints.
class InstanceLock
{
public:
    enum Outcome {
        Acquired,
        HeldByAnother, // another process holds the directory; holder() says which, if it can
        Failed, // the lock file cannot be created or locked; problem() says why
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock on path without waiting; the directory must exist.
    Outcome acquire(const QString &path);
    // Lets the lock go and closes the file; the file itself stays.
    void release();

    // HeldByAnother: the process id written by the holder, 0 when it cannot be read.
    qint64 holder() const { return holderPid; }
    // Failed: the path and the system's reason, or that the path is a symbolic link.
    QString problem() const { return failure; }

private:
    int descriptor = -1;
    qint64 holderPid = 0;
    QString failure;
};
