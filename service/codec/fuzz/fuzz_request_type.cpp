// GetLdapRequestType, with the LDAP trace on, on any received piece.
#include "fuzzsink.h"
#include "zxLdapProz.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TFuzzTrace trace;
    static TzxLDAP codec(&trace);
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const int type = codec.GetLdapRequestType(1, message);
        if (type < 0 || type > 255)
            std::abort();
    } catch (const ELdapDecodeError &) {
    }
    return 0;
}
