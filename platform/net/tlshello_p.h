#pragma once

#include <QByteArray>
#include <QString>

// Reads what a TLS client offers from its first handshake record (the ClientHello),
// before the handshake runs, so the daemon can report it.
namespace qv::net {

struct TlsClientHello
{
    bool complete = false;   // the whole first record is at hand
    bool wellFormed = false; // it parsed as a ClientHello
    QString cipherSuites;    // OpenSSL names where known, else 0xXXXX; comma separated
    QString signatureAlgs;   // 0xXXXX codes, comma separated
};

// True when the first byte opens a TLS handshake record.
inline bool looksLikeTlsHandshake(const QByteArray &firstBytes)
{
    return !firstBytes.isEmpty() && quint8(firstBytes.at(0)) == 0x16;
}

// Bytes needed before parseClientHello can decide (record header plus its length),
// or 5 while the header is not complete yet.
int clientHelloRecordSize(const QByteArray &bytes);

TlsClientHello parseClientHello(const QByteArray &bytes);
}
