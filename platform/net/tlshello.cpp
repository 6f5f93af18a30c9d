/*
 * Reads a TLS ClientHello out of the first record of a connection, without running a handshake.
 * clientHelloRecordSize tells a caller how many bytes to gather. parseClientHello then checks
 * completeness and walks the hello with a bounds-checked Reader. After the walk it turns the
 * cipher suites into OpenSSL names and the signature algorithms into hex codes. Any overrun leaves
 * wellFormed false and both lists empty.
 */
#include "tlshello_p.h"

#include <QStringList>

#include <openssl/ssl.h>

namespace qv::net {

namespace {

// A bounds-checked reader over the record; every read past the end fails softly.
class Reader
{
public:
    // The Reader keeps only a reference to bytes, so the array must outlive it. Reads stop at end,
    // not at the array's size, so the record bound is enforced.
    explicit Reader(const QByteArray &bytes, int start = 0, int end = -1)
        : m_bytes(bytes), m_pos(start), m_end(end < 0 ? int(bytes.size()) : end)
    {}
    bool ok() const { return m_ok; }
    int pos() const { return m_pos; }
    // Reads width bytes big-endian. For example, 0x01 0x02 with width 2 gives 258. After a failure
    // it returns 0 and does not advance.
    int uint(int width)
    {
        if (!need(width))
            return 0;
        int value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | quint8(m_bytes.at(m_pos++));
        return value;
    }
    QByteArray take(int length)
    {
        if (!need(length))
            return {};
        QByteArray part = m_bytes.mid(m_pos, length);
        m_pos += length;
        return part;
    }
    void skip(int length) { take(length); }

private:
    // A failure is sticky because m_ok is never set back to true. Every later read fails too, and
    // ok() reports the first overrun. A negative length also fails.
    bool need(int length)
    {
        if (length < 0 || m_pos + length > m_end)
            m_ok = false;
        return m_ok;
    }
    const QByteArray &m_bytes;
    int m_pos;
    int m_end;
    bool m_ok = true;
};

// The context and connection are created once on the first call and reused afterwards. An id that
// OpenSSL does not know comes out as four hex digits, so {0x0a, 0x0b} gives "0x0a0b".
QString cipherName(const unsigned char id[2])
{
    static SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    static SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    const SSL_CIPHER *cipher = ssl ? SSL_CIPHER_find(ssl, id) : nullptr;
    if (cipher)
        return QString::fromLatin1(SSL_CIPHER_get_name(cipher));
    return QStringLiteral("0x%1").arg((id[0] << 8) | id[1], 4, 16, QLatin1Char('0'));
}

// Formats byte pairs as hex codes. An odd trailing byte is ignored, so three bytes give one code.
QString codeList(const QByteArray &pairs)
{
    QStringList codes;
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        codes << QStringLiteral("0x%1").arg((quint8(pairs[i]) << 8) | quint8(pairs[i + 1]), 4, 16, QLatin1Char('0'));
    return codes.join(QLatin1Char(','));
}
}

// Adds the 5-byte record header to its big-endian length field. Length bytes 0x01 0x00 give 5 +
// 256 = 261.
int clientHelloRecordSize(const QByteArray &bytes)
{
    if (bytes.size() < 5)
        return 5;
    return 5 + ((quint8(bytes[3]) << 8) | quint8(bytes[4]));
}

TlsClientHello parseClientHello(const QByteArray &bytes)
{
    TlsClientHello hello;
    const int recordEnd = clientHelloRecordSize(bytes);
    hello.complete = bytes.size() >= recordEnd;
    // An incomplete record, or one that is not a handshake, returns with wellFormed still false.
    if (!hello.complete || !looksLikeTlsHandshake(bytes))
        return hello;

    Reader r(bytes, 5, recordEnd);
    if (r.uint(1) != 1) // handshake type ClientHello
        return hello;
    r.skip(3);         // handshake length; the record bound is what we trust
    r.skip(2 + 32);    // client version, random
    r.skip(r.uint(1)); // session id
    const QByteArray suites = r.take(r.uint(2));
    r.skip(r.uint(1)); // compression methods
    QByteArray sigAlgs;
    // Extensions are optional. The block is read only if bytes remain before the end of the
    // record.
    if (r.ok() && r.pos() < recordEnd) {
        const int extLength = r.uint(2);
        const int extEnd = r.pos() + extLength;
        // Each extension needs at least 4 bytes for its type and length. Reads past the record
        // still fail through the Reader's bound, even if extLength claims more.
        while (r.ok() && r.pos() + 4 <= extEnd) {
            const int type = r.uint(2);
            const QByteArray body = r.take(r.uint(2));
            // The body starts with its own 2-byte list length. If the extension appears twice, the
            // last one wins.
            if (type == 13 && body.size() >= 2) // signature_algorithms
                sigAlgs = body.mid(2, (quint8(body[0]) << 8) | quint8(body[1]));
        }
    }
    // Any overrun along the way means the hello is not well formed, and no fields are filled.
    if (!r.ok())
        return hello;

    QStringList names;
    for (int i = 0; i + 1 < suites.size(); i += 2) {
        const unsigned char id[2] = {quint8(suites[i]), quint8(suites[i + 1])};
        names << cipherName(id);
    }
    hello.cipherSuites = names.join(QLatin1Char(','));
    hello.signatureAlgs = codeList(sigAlgs);
    hello.wellFormed = true;
    return hello;
}
}
