/*
 * Carries process signals onto the event loop through a pipe. The handler writes the signal's
 * number at one end; a socket notifier on the other calls signalArrived(), which emits the
 * matching Qt signal. The write end is a file-wide variable, since a handler receives nothing but
 * the number, and this is why only one watcher can exist at a time.
 */
#include "qtservice/SignalWatcher.h"

#include "qtservice/EventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

constexpr int watchedSignals[] = { SIGTERM, SIGINT, SIGHUP };
int wakeDescriptor = -1;

void handleSignal(int number)
{
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // put back. write() is among the few calls allowed in a handler.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a wake-up; losing this byte loses nothing the loop needs.
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalWatcher::SignalWatcher()
{
    static_assert(sizeof previous / sizeof previous[0] == std::size(watchedSignals));
    // Non-blocking at both ends: the handler must not hang on a full pipe, and the read loop in
    // signalArrived() must end once the pipe is empty.
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        EventLog::write(QtServiceBase::Error,
            QStringLiteral("Cannot watch for stop and reload signals: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    wakeDescriptor = pipe[1];
    notifier = new QSocketNotifier(pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatcher::signalArrived);

    struct sigaction action
    {
    };
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, when the pipe and its reader are ready. The old handling goes to the same
    // index that the destructor restores from.
    for (size_t i = 0; i < std::size(watchedSignals); ++i)
        sigaction(watchedSignals[i], &action, &previous[i]);
}

SignalWatcher::~SignalWatcher()
{
    // No notifier means the pipe was not made and no handler was installed, so there is nothing to
    // restore.
    if (!notifier)
        return;
    // The old handling returns before the pipe closes, or a late signal would write to a closed or
    // reused descriptor.
    for (size_t i = 0; i < std::size(watchedSignals); ++i)
        sigaction(watchedSignals[i], &previous[i], nullptr);
    wakeDescriptor = -1;
    delete notifier;
    ::close(pipe[0]);
    ::close(pipe[1]);
}

void SignalWatcher::signalArrived()
{
    unsigned char numbers[16];
    ssize_t count;
    while ((count = ::read(pipe[0], numbers, sizeof numbers)) > 0) {
        // Each byte is one signal: two SIGHUPs in the pipe give two reload requests.
        for (ssize_t i = 0; i < count; ++i) {
            if (numbers[i] == SIGHUP)
                emit reloadRequested();
            else
                emit terminateRequested();
        }
    }
}
