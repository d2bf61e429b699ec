// Bytes as received from the allocation server: framing into a reply line, then its meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "IPAllocate.h"
#include "InetText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const bool closed = data[0] & 1;
    const char* received = reinterpret_cast<const char*>(data + 1);
    const int n = int(size - 1);
    RWCString text;
    if (IPAllocate::replyLine(received, n, closed, text)) {
        if (text.size() > size_t(IPAllocate::ReplyMax)) abort();
        if (text.find('\n') != RWCString::npos) abort();
    }
    const IPAllocate::Reply r = IPAllocate::interpretReply(std::string_view(received, size_t(n)));
    // An assigned address always came from a code 0 reply and prints back as itself.
    if (r.kind == IPAllocate::Reply::Assigned) {
        if (n < 9 || received[0] != '0' || received[1] != ' ') abort();
        if (std::string_view(received + 2, size_t(n - 2)).find(inet::ipv4ToText(r.address)) != 0)
            abort();
    } else if (r.address != 0) {
        abort();
    }
    return 0;
}
