#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bench {

// The order in which a storm's radios first register: by ESN (radio i's ESN grows with i, so
// its row and index entries are appended), or shuffled, as radios come back after a power
// restoration in whatever order their sites do. A shuffle is drawn from a fixed seed, so every
// run, and the SQLite-alone baseline beside it, sees the same order.
enum class ArrivalOrder { Esn, Random };

// The seeds of the benchmark's shuffles: the first storm on an empty registry, and the storm
// of the same radios known already, which arrive in another order than they were stored in.
constexpr uint32_t NewRadiosSeed = 1;
constexpr uint32_t KnownRadiosSeed = 2;

// The radios 0 .. radios-1 in the order they first send; for Esn, the identity.
std::vector<uint32_t> arrivalSequence(uint32_t radios, ArrivalOrder order, uint32_t seed);

// "esn" or "random".
const char *orderName(ArrivalOrder order);

} // namespace Bench
