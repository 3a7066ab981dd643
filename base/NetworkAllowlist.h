#pragma once

#include "base/HostAddress.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace TVL {

// The IPv4 networks peers may come from, as CIDR prefixes ("10.20.0.0/16"; a bare address is a
// /32). Neither protocol authenticates its peers, so the network they come from is the one
// thing the service can hold them to.
class NetworkAllowlist
{
public:
    // Every address.
    NetworkAllowlist() = default;

    // The prefixes in the entries; an entry that is not one is left out and named in *errors.
    // A list given, even one whose entries are all bad, never admits more than it names.
    static NetworkAllowlist parse(const QStringList &entries, QStringList *errors);

    bool admits(HostAddress address) const;
    // Whether every address is admitted, as by default.
    bool admitsEverything() const { return everything; }
    // The prefixes as given, for the start record; "everything" by default.
    QString text() const;

private:
    bool everything = true;
    // Network (already masked) and mask.
    std::vector<std::pair<quint32, quint32>> prefixes;
};

} // namespace TVL
