// The status of every radio that a new application is sent first, against the real binary. It is
// made from the registry as the connection takes it, never whole: it must still come first, in
// ESN order and whole, while radios change, come and go ahead of it and behind it; the changes
// to radios it has passed must follow it; and what waits for a connection is a window of it,
// not all of it.

#include "DatabaseFile.h"
#include "ProcessProbe.h"
#include "RawConnection.h"
#include "ServiceProcess.h"
#include "TestRadio.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <poll.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Stored radios have the ESNs E3 00 00 00 and 4 * i in the last four bytes, so that a new radio
// fits between two of them.
QByteArray esnValue(quint32 value)
{
    QByteArray e("\xE3\x00\x00\x00", 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        e.append(char(value >> shift));
    return e;
}
QByteArray storedEsn(int i)
{
    return esnValue(quint32(i) * 4);
}
QByteArray newEsn(int i)
{
    return esnValue(quint32(i) * 4 + 1);
}

// Stops the service, fills tvl.db with radios Registered at 10.0.0.0 + i, each with the
// services 1 to services, and starts it again.
bool fill(ServiceProcess &service, int radios, int services)
{
    if (!service.start() || service.terminate() != 0)
        return false;
    {
        DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
        if (!db.exec("BEGIN"))
            return false;
        QSqlQuery insert = db.query();
        insert.prepare("INSERT INTO subscribers (esn, suid, ip_address, availability, "
                       "last_contact_time, protocol_version) VALUES (?, zeroblob(7), ?, 3, ?, 1)");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (int i = 0; i < radios; ++i) {
            insert.addBindValue(storedEsn(i));
            insert.addBindValue(0x0A000000 + i);
            insert.addBindValue(now);
            if (!insert.exec())
                return false;
        }
        if (!db.exec(QString("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                             "WHERE n < %1) INSERT INTO supported_services (subscriber_id, "
                             "service) SELECT subscribers.id, n FROM subscribers, s")
                         .arg(services))
            || !db.exec("COMMIT"))
            return false;
    }
    return service.start();
}

// What an application knows of one radio.
using RadioView = std::tuple<quint32, int, QByteArray>; // address, availability, services
struct Status
{
    QByteArray esn;
    RadioView view;
};

// An application on a raw socket, so that the test decides when it reads.
class Reader
{
public:
    explicit Reader(quint16 port, int receiveBuffer = 0)
        : fd(rawConnection(port, receiveBuffer)) { }
    ~Reader()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Reads until at least bytes have come, or nothing came for idleMs; returns whether the
    // connection is still open.
    bool read(qint64 bytes, int idleMs)
    {
        char chunk[65536];
        const qint64 target = received + bytes;
        while (received < target) {
            pollfd ready { fd, POLLIN, 0 };
            if (::poll(&ready, 1, idleMs) <= 0)
                return true;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            received += n;
            buffer.append(chunk, n);
            parse();
        }
        return true;
    }
    bool readUntilQuiet(int idleMs = 1500)
    {
        return read(std::numeric_limits<qint64>::max() / 2, idleMs);
    }

    int fd;
    qint64 received = 0;
    std::vector<Status> messages;
    bool garbage = false;

private:
    void parse()
    {
        qsizetype at = 0;
        while (buffer.size() - at >= 8) {
            const int length = quint8(buffer[at + 6]) | quint8(buffer[at + 7]) << 8;
            if (buffer.size() - at < 8 + length)
                break;
            if (!buffer.mid(at).startsWith(QByteArray("TVLA\x04\x01", 6)) || length < 22
                || length != 22 + quint8(buffer[at + 29])) {
                garbage = true;
                break;
            }
            quint32 address = 0;
            for (int i = 0; i < 4; ++i)
                address |= quint32(quint8(buffer[at + 24 + i])) << (8 * i);
            messages.push_back({ buffer.mid(at + 8, 8),
                { address, quint8(buffer[at + 28]),
                    buffer.mid(at + 30, quint8(buffer[at + 29])) } });
            at += 8 + length;
        }
        buffer.remove(0, at);
    }

    QByteArray buffer;
};

// The radios the messages leave an application holding: each radio's last status, without
// those last reported Deregistered.
std::map<QByteArray, RadioView> finalView(const std::vector<Status> &messages)
{
    std::map<QByteArray, RadioView> view;
    for (const Status &message : messages) {
        if (std::get<1>(message.view) == 0)
            view.erase(message.esn);
        else
            view[message.esn] = message.view;
    }
    return view;
}

// The same from tvl.db.
std::map<QByteArray, RadioView> storedView(const QString &path)
{
    std::map<QByteArray, RadioView> view;
    DatabaseFile db(path);
    QSqlQuery rows = db.query();
    rows.exec("SELECT esn, ip_address, availability, (SELECT group_concat(service, ',') FROM "
              "(SELECT service FROM supported_services WHERE subscriber_id = subscribers.id "
              "ORDER BY rowid)) FROM subscribers");
    while (rows.next()) {
        QByteArray services;
        for (const QString &code : rows.value(3).toString().split(',', Qt::SkipEmptyParts))
            services.append(char(code.toInt()));
        view[rows.value(0).toByteArray()]
            = { quint32(rows.value(1).toLongLong()), rows.value(2).toInt(), services };
    }
    return view;
}

// The first messages, up to the first that does not follow the one before in ESN order.
size_t ascendingRun(const std::vector<Status> &messages)
{
    size_t n = messages.empty() ? 0 : 1;
    while (n < messages.size() && messages[n - 1].esn < messages[n].esn)
        ++n;
    return n;
}

} // namespace

class tst_ApplicationDump : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dumpStaysWholeAndInOrderWhileRadiosChange()
    {
        // 100,000 radios of 8 services: a dump of 3.8 MB, many windows long.
        constexpr int Stored = 100000, Changed = 10;
        ServiceProcess service;
        QVERIFY(fill(service, Stored, 8));

        // An application that takes the first part of its dump and then stops reading: the dump
        // waits for it somewhere past the radios it has read, far from the last ones.
        Reader first(service.port, 16384);
        QVERIFY(first.fd >= 0);
        QVERIFY(first.read(100000, 10000));
        QVERIFY(first.messages.size() > 3 * Changed);
        QVERIFY(first.messages.size() < size_t(Stored) / 2);

        // Behind the dump (among the first radios, which it has read) and ahead of it (among the
        // last): a radio re-registered elsewhere with other services (radios register only the
        // services 1 to 3), a new radio, and a radio re-registered and then deregistered.
        std::set<QByteArray> behind, aheadNew, aheadGone;
        std::map<QByteArray, RadioView> aheadChanged;
        std::vector<std::unique_ptr<TestRadio>> radios;
        const auto registered = [&](const QByteArray &esn, const QString &address,
                                    const std::vector<quint8> &services) {
            radios.push_back(std::make_unique<TestRadio>(address, service.port));
            radios.back()->send(TestRadio::registration(esn, services));
            return radios.back()->receive().data().size() == 17;
        };
        // Unanswered; the registrations after it are read after it.
        const auto deregister = [&](const QByteArray &esn) {
            radios.back()->send(TestRadio::deregistration(esn, 1));
        };
        for (int k = 0; k < Changed; ++k) {
            QVERIFY(registered(storedEsn(3 * k), QString("127.0.6.%1").arg(k + 1), { 3, 2 }));
            QVERIFY(registered(newEsn(3 * k + 1), QString("127.0.7.%1").arg(k + 1), { 2 }));
            QVERIFY(registered(storedEsn(3 * k + 2), QString("127.0.8.%1").arg(k + 1), { 2 }));
            deregister(storedEsn(3 * k + 2));
            behind.insert({ storedEsn(3 * k), newEsn(3 * k + 1), storedEsn(3 * k + 2) });

            const int last = Stored - 1 - 3 * k;
            QVERIFY(registered(storedEsn(last), QString("127.0.9.%1").arg(k + 1), { 3, 1 }));
            aheadChanged[storedEsn(last)]
                = { 0x7F000901u + quint32(k), 3, QByteArray::fromHex("0301") };
            QVERIFY(registered(newEsn(last - 1), QString("127.0.10.%1").arg(k + 1), { 1 }));
            aheadNew.insert(newEsn(last - 1));
            QVERIFY(registered(storedEsn(last - 2), QString("127.0.11.%1").arg(k + 1), { 1 }));
            deregister(storedEsn(last - 2));
            aheadGone.insert(storedEsn(last - 2));
        }

        QVERIFY(first.readUntilQuiet());
        QVERIFY(!first.garbage);

        // The dump: every radio of the registry as the dump reached it, in ESN order, and
        // nothing else before its end.
        const size_t dumped = ascendingRun(first.messages);
        std::set<QByteArray> inDump;
        for (size_t i = 0; i < dumped; ++i)
            inDump.insert(first.messages[i].esn);
        std::set<QByteArray> expected;
        for (int i = 0; i < Stored; ++i)
            if (!aheadGone.count(storedEsn(i)))
                expected.insert(storedEsn(i));
        expected.insert(aheadNew.begin(), aheadNew.end());
        QCOMPARE(dumped, expected.size());
        QVERIFY(inDump == expected);
        for (size_t i = 0; i < dumped; ++i) {
            auto changed = aheadChanged.find(first.messages[i].esn);
            if (changed != aheadChanged.end())
                QCOMPARE(first.messages[i].view, changed->second);
        }
        // After it, the changes to the radios it had passed, and only those.
        std::set<QByteArray> after;
        for (size_t i = dumped; i < first.messages.size(); ++i)
            after.insert(first.messages[i].esn);
        QVERIFY(after == behind);

        // It ends up with the registry: what an application that connects now is sent, and what
        // tvl.db holds.
        Reader second(service.port);
        QVERIFY(second.readUntilQuiet());
        QCOMPARE(ascendingRun(second.messages), second.messages.size());
        const std::map<QByteArray, RadioView> view = finalView(first.messages);
        QCOMPARE(
            view.size(), expected.size() - Changed + Changed); // the new behind, the gone behind
        QVERIFY(view == finalView(second.messages));
        QVERIFY(view == storedView(service.databasePath()));
        QCOMPARE(service.texts().filter("Error:"), QStringList());
    }

    void dumpLargerThanTheQueuedBoundReachesEveryApplication()
    {
        // A dump of 3.8 MB, and 1 MB that may wait for all applications together.
        constexpr int Stored = 100000;
        ServiceProcess service;
        service.configure("maximumQueuedBytes=1000000\n");
        QVERIFY(fill(service, Stored, 8));
        std::vector<std::unique_ptr<Reader>> applications;
        for (int i = 0; i < 3; ++i) {
            applications.push_back(std::make_unique<Reader>(service.port));
            QVERIFY(applications.back()->fd >= 0);
        }
        for (const auto &application : applications) {
            QVERIFY2(application->readUntilQuiet(), "cut off");
            QCOMPARE(application->messages.size(), size_t(Stored));
            QCOMPARE(ascendingRun(application->messages), size_t(Stored));
        }
        QVERIFY(!service.hasLogged("Network error: write message failed"));
    }

    void applicationsThatDoNotReadHoldAWindowEachUntilTheyGo()
    {
        // 20,000 radios of 255 services: a dump of 5.7 MB, more than the system's socket buffers
        // take, to 40 applications that never read.
        constexpr int Stored = 20000, Stalled = 40;
        ServiceProcess service;
        ProcessProbe::limitQuarantine(service.process);
        QVERIFY(fill(service, Stored, 255));
        const qint64 before = service.residentKiB();
        std::vector<int> stalled;
        for (int i = 0; i < Stalled; ++i) {
            stalled.push_back(rawConnection(service.port, 4096));
            QVERIFY(stalled.back() >= 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            service.countLogged("Application connected from"), Stalled, 10000);
        QTest::qWait(1000);
        const qint64 held = service.residentKiB() - before;
        // All of them together about two dumps, not forty (228 MB, less what the system takes).
        const qint64 bound = 24 * 1024 * ProcessProbe::MemoryScale;
        QVERIFY2(held < bound,
            qPrintable(QString("%1 KiB held for %2 applications").arg(held).arg(Stalled)));
        for (int fd : stalled)
            ::close(fd);
        QTRY_COMPARE_WITH_TIMEOUT(
            service.countLogged("Application disconnected from"), Stalled, 10000);
        // The memory goes back to the system once they have gone.
        QTRY_VERIFY2_WITH_TIMEOUT(
            service.residentKiB() - before < 8 * 1024 * ProcessProbe::MemoryScale,
            qPrintable(QString("%1 KiB kept").arg(service.residentKiB() - before)), 5000);
        qInfo("%d applications that never read: %lld KiB held, %lld KiB kept after they went",
            Stalled, held, service.residentKiB() - before);
    }
};

QTEST_GUILESS_MAIN(tst_ApplicationDump)
#include "tst_applicationdump.moc"
