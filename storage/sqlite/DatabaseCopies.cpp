/*
 * Trims a directory's dated database copies to a given number: it lists the matching names, sorts
 * them and deletes from the oldest end.
 */
#include "storage/sqlite/DatabaseCopies.h"

#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace TVL {

QStringList DatabaseCopies::prune(const QString &directory, quint32 kept)
{
    // The time stamp sorts as the time does, whatever the files' own times say.
    static const QRegularExpression copyName(QStringLiteral("^tvl\\.db\\.\\d{8}-\\d{6}\\.bak$"));
    QStringList copies;
    // The wildcard also lets through names such as tvl.db.old.bak, which the expression then
    // rejects.
    for (const QFileInfo &entry : QDir(directory).entryInfoList(
             { QStringLiteral("tvl.db.*.bak") }, QDir::Files | QDir::System)) {
        // A link is no copy the service made.
        if (!entry.isSymLink() && copyName.match(entry.fileName()).hasMatch())
            copies.append(entry.fileName());
    }
    copies.sort();
    QStringList removed;
    // With five copies and kept at 3, the two oldest are tried.
    while (quint32(copies.size()) > kept) {
        // Leaves the list before the removal is tried, so a file that cannot be deleted neither
        // repeats the loop nor costs a newer copy its place.
        const QString path = directory + u'/' + copies.takeFirst();
        QFile file(path);
        if (file.remove()) {
            removed.append(path);
            logInformation(QStringLiteral("Old database copy %1 removed: the newest %2 are kept")
                               .arg(path)
                               .arg(kept));
        } else {
            logWarning(QStringLiteral("Old database copy %1 could not be removed (%2)")
                           .arg(path, file.errorString()));
        }
    }
    return removed;
}

} // namespace TVL
