#include "PostgresqlServer.h"
#include "StoreRecords.h"
#include "TemporaryDatabase.h"
#include "base/RadioEntry.h"
#include "storage/StoreGroup.h"
#include "storage/postgresql/ConnectionSettings.h"
#include "storage/postgresql/PostgresqlProbe.h"
#include "storage/postgresql/PostgresqlStore.h"
#include "storage/sqlite/DatabaseSchema.h"

#include <QDateTime>
#include <QFile>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace TVL;

namespace {

StoreGroup registrations(std::initializer_list<quint8> radios)
{
    StoreGroup group;
    for (quint8 first : radios) {
        StoreWrite write;
        write.kind = StoreWrite::Register;
        write.row = radio(first);
        group.writes.push_back(write);
    }
    return group;
}

// The layout of the service's tables as names and flags both engines can give: each table's
// columns in order with NOT NULL and default, the indexes made by name with their columns, and
// the foreign keys.
const QString PostgresqlShape = uR"(
SELECT 'column ' || table_name || '.' || column_name || CASE WHEN is_nullable = 'NO'
    THEN ' not null' ELSE '' END || COALESCE(' default ' || column_default, '')
FROM information_schema.columns WHERE table_schema = 'public'
UNION ALL
SELECT 'index ' || indexname || ' ' || regexp_replace(indexdef, '.*USING btree ', '')
FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE '%_idx'
UNION ALL
SELECT 'foreign key ' || pg_get_constraintdef(oid) FROM pg_constraint WHERE contype = 'f'
ORDER BY 1)"_s;

QStringList sqliteShape()
{
    QStringList shape;
    for (const QString &table : rows(u"SELECT name FROM sqlite_master WHERE type = 'table'"_s)) {
        for (const QString &column : rows(u"PRAGMA table_info(%1)"_s.arg(table))) {
            const QStringList parts = column.split(u'|');
            shape << u"column %1.%2%3%4"_s.arg(table, parts[1],
                parts[3] == u"1"_s || parts[5] != u"0"_s ? u" not null"_s : QString(),
                parts[4].isEmpty() ? QString() : u" default "_s + parts[4]);
        }
        for (const QString &index :
            rows(u"SELECT name FROM pragma_index_list('%1') WHERE origin = 'c'"_s.arg(table))) {
            const QStringList columns
                = rows(u"SELECT name FROM pragma_index_info('%1')"_s.arg(index));
            shape << u"index %1 (%2)"_s.arg(index, columns.join(u", "_s));
        }
        for (const QString &key : rows(u"SELECT \"from\", \"table\", \"to\", on_delete FROM "
                                       "pragma_foreign_key_list('%1')"_s.arg(table))) {
            const QStringList parts = key.split(u'|');
            shape << u"foreign key FOREIGN KEY (%1) REFERENCES %2(%3) ON DELETE %4"_s.arg(
                parts[0], parts[1], parts[2], parts[3]);
        }
    }
    shape.sort();
    return shape;
}

} // namespace

class tst_PostgresqlStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void emptyDatabaseGetsTheLayoutOfTvlDb();
    void foreignSchemaIsRefusedAndKept_data();
    void foreignSchemaIsRefusedAndKept();
    void weakSynchronousCommitIsRefused_data();
    void weakSynchronousCommitIsRefused();
    void lostServerFailsGroupAndIsFoundAgain();
    void readApartSeesOnlyWhatIsCommitted();
    void unreachableServerIsNamedWithoutPassword();
    void passwordComesFromPassfile();
    void connectionSettings_data();
    void connectionSettings();
    void probeReportsWhatItFinds_data();
    void probeReportsWhatItFinds();

private:
    // A store on a database of the case's own, opened; the case fails when it cannot be.
    PostgresqlStore *openStore();

    PostgresqlServer server;
    QString database;
    std::optional<PostgresqlStore> store;
    int cases = 0;
};

void tst_PostgresqlStore::initTestCase()
{
    QVERIFY2(server.start(), qPrintable(server.error()));
}

void tst_PostgresqlStore::init()
{
    store.reset();
    database = u"case%1"_s.arg(++cases);
    QVERIFY2(server.createDatabase(database), qPrintable(server.lastError()));
}

PostgresqlStore *tst_PostgresqlStore::openStore()
{
    store.emplace(server.connection(database));
    const StoreStatus opened = store->open();
    if (!opened.ok()) {
        qWarning().noquote() << texts(opened).join(u'\n');
        return nullptr;
    }
    return &*store;
}

void tst_PostgresqlStore::emptyDatabaseGetsTheLayoutOfTvlDb()
{
    QVERIFY(openStore());
    QCOMPARE(
        server.rows(u"SELECT database_version FROM config"_s, database), QStringList { u"3"_s });
    QCOMPARE(store->location(), u"127.0.0.1:%1/%2"_s.arg(server.port()).arg(database));

    TemporaryDatabase file;
    QVERIFY(file.isOpen());
    QVERIFY(DatabaseSchema::prepareDatabase(
        QSqlDatabase::database(), file.path(), QDateTime::currentDateTime()));
    QStringList shape = server.rows(PostgresqlShape, database);
    shape.sort();
    // The same names, order, NOT NULL and defaults; the types are each engine's own.
    QCOMPARE(shape, sqliteShape());

    // Opened again, the store finds its own layout and changes nothing.
    QVERIFY(server.execute(u"INSERT INTO config VALUES (3); DELETE FROM config WHERE ctid IN "
                           "(SELECT min(ctid) FROM config)"_s,
        database));
    QVERIFY(openStore());
}

void tst_PostgresqlStore::foreignSchemaIsRefusedAndKept_data()
{
    // Statements run after the store made its tables, and the words of the refusal.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("later version")
        << u"UPDATE config SET database_version = 4"_s
        << u"holds the schema of version 4, later than this service's version 3"_s;
    QTest::newRow("unknown version")
        << u"UPDATE config SET database_version = 0"_s << u"its config table names version 0"_s;
    QTest::newRow("no version") << u"DELETE FROM config"_s
                                << u"its config table names no single version"_s;
    QTest::newRow("column of its own") << u"ALTER TABLE subscribers ADD COLUMN owner text"_s
                                       << u"it holds column subscribers.owner text"_s;
    QTest::newRow("column of another type")
        << u"ALTER TABLE supported_services ALTER COLUMN service TYPE bigint"_s
        << u"it holds column supported_services.service bigint not null"_s;
    QTest::newRow("trigger")
        << u"CREATE FUNCTION wipe() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN DELETE FROM "
           "supported_services; RETURN NEW; END $$; CREATE TRIGGER wipe AFTER INSERT ON "
           "subscribers FOR EACH ROW EXECUTE FUNCTION wipe()"_s
        << u"it holds trigger wipe on subscribers"_s;
    QTest::newRow("index missing")
        << u"DROP INDEX subscribers_suid_idx"_s
        << u"it lacks index subscribers_suid_idx of subscribers (suid)"_s;
    QTest::newRow("a table alone") << u"DROP TABLE supported_services; DROP TABLE config"_s
                                   << u"it lacks column config.database_version integer not null"_s;
}

void tst_PostgresqlStore::foreignSchemaIsRefusedAndKept()
{
    QFETCH(QString, change);
    QFETCH(QString, refusal);
    QVERIFY(openStore());
    StoreGroup group = registrations({ 1 });
    store->write(group);
    QVERIFY(group.committed.ok());
    QVERIFY2(server.execute(change, database), qPrintable(server.lastError()));
    const QStringList before = server.rows(u"SELECT * FROM subscribers"_s, database);

    PostgresqlStore again(server.connection(database));
    const QStringList refused = texts(again.open());
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.front().contains(refusal), qPrintable(refused.front()));
    QVERIFY2(refused.front().contains(u"127.0.0.1:%1/%2"_s.arg(server.port()).arg(database)),
        qPrintable(refused.front()));
    QVERIFY(refused.front().endsWith(u"it is not used, and nothing in it is changed."_s));
    QCOMPARE(server.rows(u"SELECT * FROM subscribers"_s, database), before);
    // A refused store writes nothing either.
    StoreGroup later = registrations({ 2 });
    again.write(later);
    QVERIFY(!later.committed.ok());
    QCOMPARE(server.rows(u"SELECT * FROM subscribers"_s, database), before);
}

void tst_PostgresqlStore::weakSynchronousCommitIsRefused_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("refused");
    QTest::newRow("off") << u"off"_s << true;
    QTest::newRow("local") << u"local"_s << true;
    // With a synchronous standby, it returns before the standby has the commit on its disk.
    QTest::newRow("remote_write") << u"remote_write"_s << true;
    QTest::newRow("on") << u"on"_s << false;
    QTest::newRow("remote_apply") << u"remote_apply"_s << false;
}

void tst_PostgresqlStore::weakSynchronousCommitIsRefused()
{
    QFETCH(QString, setting);
    QFETCH(bool, refused);
    QVERIFY(server.execute(
        u"ALTER DATABASE %1 SET synchronous_commit = %2"_s.arg(database, setting), u"postgres"_s));
    store.emplace(server.connection(database));
    const QStringList errors = texts(store->open());
    if (!refused) {
        QCOMPARE(errors, QStringList());
        return;
    }
    QCOMPARE(errors,
        QStringList { u"The PostgreSQL server 127.0.0.1:%1/%2 has synchronous_commit %3: a commit "
                      "could return before it is durable, and an acknowledged registration be "
                      "lost. Set synchronous_commit to on (or remote_apply) for the service's "
                      "role or database."_s.arg(server.port())
                          .arg(database, setting) });
    // Refused before anything was made.
    QCOMPARE(server.rows(u"SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"_s, database),
        QStringList { u"0"_s });
}

void tst_PostgresqlStore::lostServerFailsGroupAndIsFoundAgain()
{
    QVERIFY(openStore());
    StoreGroup first = registrations({ 1, 2 });
    store->write(first);
    QVERIFY(first.committed.ok());
    QVERIFY(store->isConnected());

    server.stop(PostgresqlServer::Mode::Immediate);
    StoreGroup lost = registrations({ 3, 4 });
    lost.writes[0].kind = StoreWrite::Update;
    lost.writes[0].row = radio(1, { 9 });
    store->write(lost);
    // The loss's one Error says what became of the server, on one line.
    const QStringList loss = texts(lost.committed);
    QVERIFY2(loss.size() == 1
            && loss.front().startsWith(
                u"The connection to the PostgreSQL server %1 was lost: "_s.arg(store->location()))
            && !loss.front().contains(u'\n'),
        qPrintable(loss.join(u'|')));
    for (const StoreWrite &write : lost.writes)
        QVERIFY(!write.ok);
    // So that the commit pipeline holds what waits for the group.
    QVERIFY(lost.serverLost);
    QVERIFY(!store->isConnected());
    QVERIFY(!store->connectionError().isEmpty());
    // Still away: the next write tries again, and fails the same way.
    StoreGroup away = registrations({ 5 });
    store->write(away);
    QVERIFY2(texts(away.committed).join(u'|').contains(u"cannot be reached"_s),
        qPrintable(texts(away.committed).join(u'|')));
    QVERIFY(!away.writes[0].ok);
    QVERIFY(away.serverLost);
    QVERIFY2(store->connectionError().contains(u"cannot be reached"_s),
        qPrintable(store->connectionError()));

    QVERIFY2(server.start(), qPrintable(server.error()));
    StoreGroup back = registrations({ 3, 4 });
    store->write(back);
    QVERIFY(back.committed.ok());
    QVERIFY(!back.serverLost);
    QVERIFY(store->isConnected());
    QCOMPARE(store->connectionError(), QString());
    // Nothing of the failed groups is stored.
    QCOMPARE(server.rows(u"SELECT get_byte(esn, 0) FROM subscribers ORDER BY id"_s, database),
        QStringList({ u"1"_s, u"2"_s, u"3"_s, u"4"_s }));
    QCOMPARE(server.rows(u"SELECT count(*) FROM supported_services WHERE service = 9"_s, database),
        QStringList { u"0"_s });
}

// The start-up reads on a connection of its own while the store's runs the load's transaction:
// the read must neither wait for that transaction's row locks nor see its changes before they
// commit, and must then give what the store's own read gives.
void tst_PostgresqlStore::readApartSeesOnlyWhatIsCommitted()
{
    QVERIFY(openStore());
    StoreGroup stored = registrations({ 1, 2, 3 });
    store->write(stored);
    QVERIFY(stored.committed.ok());
    const auto lines = [](const std::vector<RadioPointer> &radios) {
        QStringList result;
        for (const RadioPointer &radio : radios)
            result << u"%1 %2 %3 %4"_s.arg(radio->rowId)
                          .arg(hex(radio->esn))
                          .arg(int(radio->availability))
                          .arg(radio->primary.services.size());
        return result;
    };

    store->beginBatch();
    QCOMPARE(store->markRecentRegisteredUnconfirmed(0), qint64(3));
    std::vector<RadioPointer> apart;
    QVERIFY(store->loadSubscribersApart(apart).ok());
    QCOMPARE(apart.size(), 3u);
    for (const RadioPointer &radio : apart)
        QCOMPARE(radio->availability, Registered);
    QVERIFY(store->commitBatch().ok());

    QVERIFY(store->loadSubscribersApart(apart).ok());
    std::vector<RadioPointer> own;
    QVERIFY(store->loadSubscribers(own).ok());
    QCOMPARE(lines(apart), lines(own));
    for (const RadioPointer &radio : apart)
        QCOMPARE(radio->availability, Unconfirmed);

    // A server that cannot be reached: the read fails, and says why.
    server.stop(PostgresqlServer::Mode::Fast);
    const StoreStatus failed = store->loadSubscribersApart(apart);
    QVERIFY2(texts(failed).size() == 2
            && texts(failed).front() == u"Database read error: stored radios not loaded"_s
            && texts(failed).back().startsWith(
                u"The read of the stored radios from the PostgreSQL server "_s),
        qPrintable(texts(failed).join(u'|')));
    QVERIFY(apart.empty());
    QVERIFY2(server.start(), qPrintable(server.error()));
}

void tst_PostgresqlStore::unreachableServerIsNamedWithoutPassword()
{
    PostgresqlStore nowhere(
        u"postgresql://tavelle:secret@127.0.0.1:%1/tavelle?connect_timeout=2"_s.arg(
            server.port() + 1));
    QCOMPARE(nowhere.location(), u"127.0.0.1:%1/tavelle"_s.arg(server.port() + 1));
    const QStringList errors = texts(nowhere.open());
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.front().startsWith(
                 u"The PostgreSQL server 127.0.0.1:%1/tavelle cannot be reached: "_s.arg(
                     server.port() + 1)),
        qPrintable(errors.front()));
    QVERIFY(!errors.front().contains(u"secret"_s));
    QVERIFY(!nowhere.isConnected());

    const PostgresqlProbe::Report report = PostgresqlProbe::probe(
        u"host=127.0.0.1 port=%1 dbname=tavelle connect_timeout=2"_s.arg(server.port() + 1));
    QVERIFY(!report.reachable);
    QVERIFY2(report.reason.contains(u"Connection refused"_s), qPrintable(report.reason));
    QCOMPARE(report.location, u"127.0.0.1:%1/tavelle"_s.arg(server.port() + 1));
    QVERIFY(!report.mayWrite);
}

void tst_PostgresqlStore::passwordComesFromPassfile()
{
    PostgresqlServer guarded(PostgresqlServer::Authentication::Password);
    QVERIFY2(guarded.start(), qPrintable(guarded.error()));
    QTemporaryDir home;
    const QString passfile = home.filePath(u"pgpass"_s);
    const QString connection = guarded.connection() + u" passfile="_s + passfile;
    {
        PostgresqlStore withoutPassword(connection);
        const QStringList errors = texts(withoutPassword.open());
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.front().contains(u"password"_s), qPrintable(errors.front()));
    }
    QFile file(passfile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(u"127.0.0.1:%1:%2:%3:%4\n"_s.arg(guarded.port())
                   .arg(PostgresqlServer::database(), PostgresqlServer::role(),
                       PostgresqlServer::password())
                   .toUtf8());
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QCOMPARE(ConnectionSettings(connection).unsafeChoices(), QStringList());
    PostgresqlStore withPassfile(connection);
    QCOMPARE(texts(withPassfile.open()), QStringList());
}

void tst_PostgresqlStore::connectionSettings_data()
{
    // The connection text (PASSFILE stands for a file of the case's, made with the mode given,
    // and owned by another account where owner says so), what the log shows of it, and the
    // beginnings of the unsafe choices or of the parse error.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("passfileMode"); // 0: none made
    QTest::addColumn<bool>("foreignOwner");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QStringList>("problems");

    const QString inText = u"The database connection text holds a password"_s;
    // A port in a URI belongs to the host before it: db1 has the default.
    QTest::newRow("URI, two hosts, one port")
        << u"postgresql://tavelle@db1,db2:5433/tavelle?target_session_attrs=read-write"_s << 0
        << false << u"db1:5432,db2:5433/tavelle"_s << QStringList();
    QTest::newRow("key/value, two hosts, one port")
        << u"host=db1,db2 port=5433 dbname=tavelle"_s << 0 << false
        << u"db1:5433,db2:5433/tavelle"_s << QStringList();
    QTest::newRow("URI, a port each") << u"postgresql://db1:5432,db2:6543/site"_s << 0 << false
                                      << u"db1:5432,db2:6543/site"_s << QStringList();
    QTest::newRow("key/value, default port")
        << u"host=10.0.0.5 dbname=tavelle user=tavelle"_s << 0 << false
        << u"10.0.0.5:5432/tavelle"_s << QStringList();
    QTest::newRow("unix socket, database defaults to the user")
        << u"host=/run/postgresql user=radio"_s << 0 << false << u"local socket:5432/radio"_s
        << QStringList();
    QTest::newRow("password in a URI") << u"postgresql://tavelle:hunter2@db1/tavelle"_s << 0
                                       << false << u"db1:5432/tavelle"_s << QStringList { inText };
    QTest::newRow("password as a key") << u"host=db1 dbname=tavelle password='a b'"_s << 0 << false
                                       << u"db1:5432/tavelle"_s << QStringList { inText };
    QTest::newRow("passfile of mode 0600") << u"host=db1 dbname=x passfile=PASSFILE"_s << 0600
                                           << false << u"db1:5432/x"_s << QStringList();
    QTest::newRow("passfile others may read")
        << u"host=db1 dbname=x passfile=PASSFILE"_s << 0644 << false << u"db1:5432/x"_s
        << QStringList { u"The passfile PASSFILE has mode 0644"_s };
    if (::geteuid() == 0)
        QTest::newRow("passfile of another account")
            << u"host=db1 dbname=x passfile=PASSFILE"_s << 0600 << true << u"db1:5432/x"_s
            << QStringList { u"The passfile PASSFILE belongs to another account"_s };
    QTest::newRow("unknown keyword") << u"host=db1 colour=blue"_s << 0 << false << QString()
                                     << QStringList { u"invalid connection option \"colour\""_s };
    QTest::newRow("unterminated quote") << u"host='db1"_s << 0 << false << QString()
                                        << QStringList { u"unterminated quoted string"_s };
    QTest::newRow("bad URI") << u"postgresql://[::1/x"_s << 0 << false << QString()
                             << QStringList { u"matching \"]\""_s };
}

void tst_PostgresqlStore::connectionSettings()
{
    QFETCH(QString, text);
    QFETCH(int, passfileMode);
    QFETCH(bool, foreignOwner);
    QFETCH(QString, display);
    QFETCH(QStringList, problems);
    QTemporaryDir directory;
    const QString passfile = directory.filePath(u"pgpass"_s);
    if (passfileMode) {
        QFile file(passfile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(passfile).constData(), mode_t(passfileMode)), 0);
        if (foreignOwner) {
            const passwd *account = ::getpwnam("postgres");
            QVERIFY(account);
            QCOMPARE(
                ::chown(QFile::encodeName(passfile).constData(), account->pw_uid, account->pw_gid),
                0);
        }
    }
    text.replace(u"PASSFILE"_s, passfile);
    for (QString &problem : problems)
        problem.replace(u"PASSFILE"_s, passfile);

    const ConnectionSettings settings(text);
    QCOMPARE(settings.displayText(), display);
    const QStringList found
        = display.isEmpty() ? QStringList { settings.error() } : settings.unsafeChoices();
    QCOMPARE(settings.isValid(), !display.isEmpty());
    QCOMPARE(found.size(), problems.size());
    for (qsizetype i = 0; i < found.size(); ++i)
        QVERIFY2(found[i].startsWith(problems[i])
                || (display.isEmpty() && found[i].contains(problems[i])),
            qPrintable(found[i]));
    QVERIFY(!settings.displayText().contains(u"hunter2"_s));
}

void tst_PostgresqlStore::probeReportsWhatItFinds_data()
{
    // What the case's database holds, the account the probe logs in as, and what it reports.
    QTest::addColumn<QString>("holds"); // empty, tables (the store's) or foreign (a later version)
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<bool>("mayWrite");

    QTest::newRow("empty, the owner") << u"empty"_s << u"tavelle"_s << u"empty"_s << true;
    QTest::newRow("empty, an account without CREATE")
        << u"empty"_s << u"reader"_s << u"empty"_s << false;
    QTest::newRow("the store's tables, the owner") << u"tables"_s << u"tavelle"_s << u"3"_s << true;
    QTest::newRow("the store's tables, read only") << u"tables"_s << u"reader"_s << u"3"_s << false;
    QTest::newRow("a later version")
        << u"foreign"_s << u"tavelle"_s << u"unknown (its config table names version 4)"_s << false;
}

void tst_PostgresqlStore::probeReportsWhatItFinds()
{
    QFETCH(QString, holds);
    QFETCH(QString, account);
    QFETCH(QString, schema);
    QFETCH(bool, mayWrite);
    if (holds != u"empty"_s)
        QVERIFY(openStore());
    if (holds == u"foreign"_s)
        QVERIFY(server.execute(u"UPDATE config SET database_version = 4"_s, database));
    QVERIFY(server.execute(u"DO $$ BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN "
                           "duplicate_object THEN NULL; END $$; GRANT SELECT ON ALL TABLES IN "
                           "SCHEMA public TO reader"_s,
        database));

    const PostgresqlProbe::Report report = PostgresqlProbe::probe(
        u"postgresql://%1@127.0.0.1:%2/%3"_s.arg(account).arg(server.port()).arg(database));
    QVERIFY(report.reachable);
    QCOMPARE(report.reason, QString());
    QCOMPARE(report.location, u"127.0.0.1:%1/%2"_s.arg(server.port()).arg(database));
    QCOMPARE(report.database, database);
    QVERIFY2(report.serverVersion.startsWith(u"15."_s), qPrintable(report.serverVersion));
    QCOMPARE(report.schema, schema);
    QCOMPARE(report.synchronousCommit, u"on"_s);
    QVERIFY(!report.standby);
    QCOMPARE(report.mayWrite, mayWrite);
    // The probe changes nothing.
    if (holds == u"empty"_s)
        QCOMPARE(
            server.rows(u"SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"_s, database),
            QStringList { u"0"_s });
}

QTEST_GUILESS_MAIN(tst_PostgresqlStore)
#include "tst_postgresqlstore.moc"
