#pragma once

// tvl.db in a directory of its own, opened as the default connection with the pragmas the
// service sets, for tests of the code that works on that connection; and the statements such
// tests run around it.

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>

// Runs the statements in turn, stopping at the first that fails.
inline bool run(const QStringList &statements, const QSqlDatabase &db = QSqlDatabase::database())
{
    QSqlQuery query(db);
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            qWarning().noquote() << statement << query.lastError().text();
            return false;
        }
    }
    return true;
}

// Every row of the query, its values joined by '|'.
inline QStringList rows(const QString &select, const QSqlDatabase &db = QSqlDatabase::database())
{
    QStringList result;
    QSqlQuery query(db);
    if (!query.exec(select)) {
        qWarning().noquote() << select << query.lastError().text();
        return { QStringLiteral("<failed>") };
    }
    while (query.next()) {
        QStringList values;
        for (int i = 0; i < query.record().count(); ++i)
            values << query.value(i).toString();
        result << values.join(u'|');
    }
    return result;
}

// The same, read from a database file through a connection of its own: of the file open
// as the default connection, only what has been committed.
inline QStringList rowsInFile(const QString &file, const QString &select)
{
    QStringList result;
    {
        QSqlDatabase other
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(file);
        result
            = other.open() ? rows(select, other) : QStringList { QStringLiteral("<not opened>") };
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    return result;
}

class TemporaryDatabase
{
public:
    // The directory is made from templatePath when one is given, as QTemporaryDir does.
    explicit TemporaryDatabase(const QString &templatePath = QString())
        : dir(templatePath.isEmpty() ? QTemporaryDir() : QTemporaryDir(templatePath))
    {
        if (!dir.isValid())
            return;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(dir.filePath(QStringLiteral("tvl.db")));
        opened = db.open()
            && run({ QStringLiteral("PRAGMA foreign_keys = ON"),
                QStringLiteral("PRAGMA journal_mode=WAL"),
                QStringLiteral("PRAGMA synchronous=FULL") });
    }
    ~TemporaryDatabase()
    {
        QSqlDatabase::database().close();
        QSqlDatabase::removeDatabase(QLatin1StringView(QSqlDatabase::defaultConnection));
    }

    // Whether the directory was made and the database opened with its pragmas.
    bool isOpen() const { return opened; }
    // The directory that holds tvl.db.
    QString path() const { return dir.path(); }

private:
    QTemporaryDir dir;
    bool opened = false;
};
