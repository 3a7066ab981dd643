#pragma once

#include "base/RadioEntry.h"

#include <QByteArray>

#include <algorithm>
#include <memory>

// Identities and records written as hex in the tests of the registry's containers.
template <typename Array> Array fromHex(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    Array out {};
    std::copy_n(
        raw.constData(), std::min<qsizetype>(raw.size(), qsizetype(out.size())), out.begin());
    return out;
}

// A record with nothing set but its ESN.
inline TVL::RadioPointer radio(const char *esnHex)
{
    auto r = std::make_shared<TVL::RadioEntry>();
    r->esn = fromHex<TVL::Esn>(esnHex);
    return r;
}
