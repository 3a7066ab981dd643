// Feeds an arbitrary byte stream to the metrics endpoint's request parser in pieces chosen by
// the input, as a connection does (never more than room() at a time), and checks that it never
// holds more than its bound, that a refusal comes only with one of its statuses, and that the
// requests found do not depend on how the stream was cut.
//
// Input: one byte that picks how the stream is cut, then the stream.

#include "service/HttpRequestParser.h"

#include <cstdlib>
#include <vector>

using TVL::HttpRequestParser;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Found
{
    std::vector<QByteArray> targets;
    int refusal = 0;
};

Found read(const char *stream, qsizetype size, qsizetype piece)
{
    HttpRequestParser parser;
    Found found;
    qsizetype at = 0;
    for (;;) {
        const HttpRequestParser::Result result = parser.next();
        require(parser.buffered() <= HttpRequestParser::MaximumHeadBytes);
        if (result.outcome == HttpRequestParser::Outcome::Refused) {
            require(result.status == 400 || result.status == 431 || result.status == 505);
            found.refusal = result.status;
            return found;
        }
        if (result.outcome == HttpRequestParser::Outcome::Request) {
            found.targets.push_back(result.request.target);
            continue;
        }
        if (at == size)
            return found;
        const qsizetype taken = std::min({ piece, parser.room(), size - at });
        require(taken > 0);
        parser.append(QByteArrayView(stream + at, taken));
        at += taken;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const qsizetype length = qsizetype(size - 1);
    const Found cut = read(stream, length, piece);
    const Found whole = read(stream, length, HttpRequestParser::MaximumHeadBytes);
    require(cut.targets == whole.targets && cut.refusal == whole.refusal);
    return 0;
}
