#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

namespace TVL {

// The file work shared by backups and restores: a consistent copy of an SQLite database made
// with SQLite's online backup, under a temporary name beside where it goes, and the synced
// steps that put it there. Every operation blocks and returns an empty text when it worked, or
// a one-line text naming what went wrong; on failure it leaves nothing of its own behind.
class DatabaseCopy
{
public:
    // Copies the database at source, with the committed content of its write-ahead log, to a
    // new file of mode 0600 in target's directory, named after target (".<name>.tmp-XXXXXX"),
    // and sets temporary to it. The source is read through a read-only connection of its own
    // inside one read transaction, so the copy is the database as it was when the copy began,
    // and writers on other connections go on meanwhile. Each step's pages are written out to
    // disk before the next step, so the closing sync is short and does not hold the live
    // database's syncs back. The copy is a stand-alone file in rollback-journal mode, synced.
    // cancelled, when given, is looked at between steps; a cancelled copy fails.
    static QString copyToTemporary(const QString &source, const QString &target, QString &temporary,
        const std::atomic_bool *cancelled = nullptr);

    // Creates a new file of mode 0600 in target's directory, named after target
    // (".<name>.tmp-XXXXXX"), locked for as long as its descriptor stays open, and sets path to
    // it. Returns the descriptor, or -1 with the reason in problem.
    static int createTemporary(const QString &target, QString &path, QString &problem);
    // Renames temporary to target unless target exists (checked by the rename itself), then
    // syncs the directory. On failure temporary is removed.
    static QString placeWithoutReplacing(const QString &temporary, const QString &target);
    // Renames temporary over target, then syncs the directory. temporary stays on failure.
    static QString placeReplacing(const QString &temporary, const QString &target);

    // Removes from directory the temporary files of copies that did not finish (their process
    // was killed, or the machine stopped): the names copyToTemporary() makes, of this user's,
    // mode 0600, that no process holds locked as it writes them. Returns their paths.
    static QStringList removeStaleTemporaries(const QString &directory);

    // Removes a file and the side files SQLite may have left with it; a missing one is fine.
    static void removeWithSideFiles(const QString &path);
    // Removes a file that may be missing; the problem when one is there and stays.
    static QString removeIfPresent(const QString &path);
    // Syncs the directory, so that names created or removed in it last.
    static QString syncDirectory(const QString &directory);

    // Pages copied per backup step: a cancel is seen within one step's time.
    static constexpr int PagesPerStep = 1024;
};

} // namespace TVL
