#pragma once

// tvl.db opened by a test under a connection of its own, beside the service's writer, as an
// operator's tool would open it.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtDebug>

class DatabaseFile
{
public:
    enum Mode { ReadOnly, ReadWrite };

    explicit DatabaseFile(const QString &path, Mode mode = ReadOnly,
        const QString &name = QStringLiteral("test-reader"))
        : name(name)
    {
        db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        if (mode == ReadOnly)
            db.setConnectOptions("QSQLITE_OPEN_READONLY");
        db.open();
    }
    ~DatabaseFile()
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }

    // The first column of the first row, or an invalid value.
    QVariant scalar(const QString &sql)
    {
        QSqlQuery query(db);
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }
    bool exec(const QString &sql)
    {
        QSqlQuery query(db);
        const bool ok = query.exec(sql);
        if (!ok)
            qWarning() << sql << query.lastError().text();
        return ok;
    }
    // A statement to prepare and bind, for rows a fixture writes by the thousand.
    QSqlQuery query() const { return QSqlQuery(db); }
    // The availability stored for the ESN given as 16 hexadecimal digits, or -1 for no row.
    int availability(const QString &esnHex)
    {
        const QVariant value
            = scalar(QString("SELECT availability FROM subscribers WHERE esn = x'%1'").arg(esnHex));
        return value.isValid() ? value.toInt() : -1;
    }

private:
    const QString name;
    QSqlDatabase db;
};
