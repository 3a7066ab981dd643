#pragma once

#include <QString>

class QSqlError;

namespace TVL {

// Why a database file could not be opened, in the system's words where the system has them:
// SQLite says little more than "unable to open database file" whatever the cause.
class DatabaseOpenFailure
{
public:
    // The reason for path: the system's error for opening it for reading and writing (creating
    // it if missing, as SQLite would), else the driver's own text.
    static QString reason(const QString &path, const QSqlError &error);
};

} // namespace TVL
