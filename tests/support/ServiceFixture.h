#pragma once

#include "LogCapture.h"
#include "ManualClock.h"
#include "service/Tavelle.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// A service object on a temporary data root with a clock the test moves, started with both
// ports at 0 (any free port) so that tests never collide.
class ServiceFixture
{
public:
    explicit ServiceFixture(const QByteArray &extraConfig = QByteArray())
    {
        qputenv("TAVELLE_DATA_ROOT", root.path().toUtf8());
        QDir().mkpath(directory());
        QFile config(directory() + "/tvl.cfg");
        if (config.open(QIODevice::WriteOnly))
            config.write("radioRegistrationPort=0\napplicationPort=0\n" + extraConfig);
        static char name[] = "tavelle-test";
        static char *argv[] = { name, nullptr };
        service = std::make_unique<TVL::Tavelle>(1, argv, clock);
    }
    ~ServiceFixture()
    {
        service.reset();
        qunsetenv("TAVELLE_DATA_ROOT");
    }

    QString directory() const { return root.path() + "/Kestrane/Tavelle"; }
    TVL::Registry &registry() { return service->registry(); }

    // Waits until every change made so far is committed, and its outcome reported: the store
    // writes beside the event loop.
    void settle() { registry().drain(); }

    // A scalar from the service's own database connection, once the store is settled.
    QVariant scalar(const QString &sql)
    {
        settle();
        QSqlQuery query(QSqlDatabase::database());
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }
    int rowCount(const QString &table) { return scalar("SELECT COUNT(*) FROM " + table).toInt(); }

    QTemporaryDir root;
    ManualClock clock;
    LogCapture log;
    std::unique_ptr<TVL::Tavelle> service;
};
