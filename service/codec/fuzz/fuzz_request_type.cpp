// GetLdapRequestType, with the LDAP trace on, on any received piece, with the
// credentials the listener finds in it hidden. Every piece the codec takes as a bind
// must have had its credentials found, or nothing of its content is masked.
#include "fuzzsink.h"
#include "ldapwire_p.h"
#include "zxLdapProz.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TFuzzTrace trace;
    static TzxLDAP codec(&trace);
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const TByteRange credentials = BindCredentialsRange(bytes);
    const TByteArray message(bytes, credentials);
    try {
        const int type = codec.GetLdapRequestType(1, message);
        if (type < 0 || type > 255)
            std::abort();
        // An empty range of a bind that was found lies past its operation tag.
        if (type == 0x60 && credentials.first == 0)
            std::abort();
    } catch (const ELdapDecodeError &) {
    }
    return 0;
}
