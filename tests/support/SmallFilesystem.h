#pragma once

// A tmpfs of its own for a test that fills the disk under the service. Only root can mount one.

#include <QFile>
#include <QString>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

// A tmpfs of the given size mounted on a directory while it lives; detached at the end even
// when files on it are still open.
class SmallFilesystem
{
public:
    SmallFilesystem(const QString &directory, const QByteArray &size)
        : path(QFile::encodeName(directory))
    {
        // Private, as the service demands of its data root (a tmpfs is 1777 by default).
        const QByteArray options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) == 0)
            mounted = true;
        else
            error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallFilesystem()
    {
        if (mounted)
            ::umount2(path.constData(), MNT_DETACH);
    }

    // Writes a file until the filesystem has no room left; true when it is full.
    bool fill(const QString &file)
    {
        QFile filler(file);
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(1 << 20, 'f');
        // Megabytes while they fit, then pages, so no page is left over.
        for (qsizetype size : { block.size(), qsizetype(4096) })
            while (filler.write(block.constData(), size) == size) { }
        return filler.error() == QFileDevice::ResourceError;
    }

    bool mounted = false;
    QString error;

private:
    const QByteArray path;
};
