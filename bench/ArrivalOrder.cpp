#include "ArrivalOrder.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace Bench {

std::vector<uint32_t> arrivalSequence(uint32_t radios, ArrivalOrder order, uint32_t seed)
{
    std::vector<uint32_t> sequence(radios);
    std::iota(sequence.begin(), sequence.end(), 0u);
    if (order == ArrivalOrder::Random) {
        // std::shuffle's use of the engine is left to the library; an explicit Fisher-Yates
        // over mt19937's fixed sequence gives the same order with every standard library.
        std::mt19937 engine(seed);
        for (uint32_t i = radios; i > 1; --i)
            std::swap(sequence[i - 1], sequence[engine() % i]);
    }
    return sequence;
}

const char *orderName(ArrivalOrder order)
{
    return order == ArrivalOrder::Esn ? "esn" : "random";
}

} // namespace Bench
