// The lines of the desktop helper as the program reads them, in pieces of
// any size: every line the reader hands out is within its bound, and every
// line that decodes encodes back to the same fields and decodes to them
// again.
#include "platform/gui/desktop_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, so splits fall everywhere.
    const size_t piece = size_t(data[0] % 17) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    gui::wire::line_reader reader;
    for (size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.substr(at, piece));
    std::string line;
    std::vector<std::string> fields, again;
    while (reader.next(line)) {
        if (line.size() > gui::wire::max_line || line.find('\n') != std::string::npos) std::abort();
        if (!gui::wire::decode(line, fields)) continue;
        const std::string encoded = gui::wire::encode(fields);
        if (!gui::wire::decode(encoded, again) || again != fields) std::abort();
    }
    return 0;
}
