// Key-value search decoding of any received piece, its dump, and the translation
// of the filter it finds.
#include "Asn1util.h"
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
    trace.setOn(size <= 512); // the decode trace grows with the square of the elements
    QStringList attributes{"untouched"};
    const TLdapFilter filter = codec.DecodeSearchRequestVundtext(1, message, attributes);
    if (!filter.isEmpty() && !filter.text().startsWith(QLatin1String("(cn=")))
        std::abort();
    if (filter.isEmpty() && attributes != QStringList{"untouched"})
        std::abort();
    translateAndCheck(attributes, filter, &trace);
    codec.AnalyseDataSearch(1, message);
    ASNdump(message);
    return 0;
}
