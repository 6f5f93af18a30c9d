// GetLdapMessageId on any received piece.
#include "zxLdapProz.h"

#include <cstdint>
#include <cstdlib>

// Any input that decodes must give a non-negative message id or the run aborts; inputs refused
// with ELdapDecodeError pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TzxLDAP codec;
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        if (codec.GetLdapMessageId(1, message) < 0)
            std::abort();
    } catch (const ELdapDecodeError &) {}
    return 0;
}
