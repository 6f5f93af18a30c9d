// The whole search path of the listener: message id, operation, search decoding,
// filter and attribute rendering, then the translation to SQL, whose condition
// must keep every client character inside its literals.
#include "fuzzsink.h"
#include "sqlcheck.h"
#include "zxLdapProz.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TFuzzTrace trace;
    static TzxLDAP codec(&trace);
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    trace.setOn(size % 2 == 0); // both the traced and the quiet path
    try {
        codec.GetLdapMessageId(1, message);
        codec.GetLdapRequestType(1, message);
        TByteArray filterData = TByteArray::zeros(500);
        TByteArray attributeData = TByteArray::zeros(500);
        codec.DecodeSearchRequest(1, message, filterData, attributeData);
        const TLdapFilter filter = codec.ASNDecFilter(1, filterData);
        QStringList attributes;
        codec.ASNDecAttribute(1, attributeData, attributes);
        QString joined;
        for (const TFilterToken &token : filter.tokens())
            joined += token.text;
        if (joined != filter.text())
            std::abort();
        translateAndCheck(attributes, filter, &trace);
        translateAndCheck(fuzzAttributes(), filter, &trace);
    } catch (const ELdapDecodeError &) {}
    return 0;
}
