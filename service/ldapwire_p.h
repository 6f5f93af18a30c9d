#pragma once

#include "ldapbytes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the LDAP listener needs of the raw bytes of a connection before the codec
// reads them: where one BER message ends in a stream of received pieces, which bytes
// of a bind request are its credentials, and the hex lines of the traces.

struct TLdapFrameHead
{
    enum Status {
        Incomplete, // the tag or the length field has not fully arrived yet
        Complete,   // the length field is read: the message has `total` bytes
        TooLong,    // it declares more content than the limit allows
        Malformed   // indefinite or reserved length form
    };
    Status status = Incomplete;
    qint64 total = 0;    // tag, length field and content
    qint64 declared = 0; // the content length, as far as it was read
};

// Looks at the head of `buffer` (the first byte is the tag of a message).
TLdapFrameHead LdapFrameHead(const QByteArray &buffer, qint64 maxContentLength);

// The byte range [first, last) of a bind request's credentials, or an empty range
// for other messages. Of a bind read exactly as a simple or a SASL bind (its
// elements in order, each ending where it must, nothing after it but controls) the
// content of its authentication choice; of any other message that the codec answers
// as a bind everything from its name on, or from the operation's length field on
// when the name cannot be read. `last` is where the bind says its credentials end: it
// lies beyond the message when the bind is cut off inside them.
TByteRange BindCredentialsRange(const QByteArray &message);

// Two upper-case hex digits and a blank for every byte, cut into lines of 48
// characters (16 bytes); the last line may be shorter. Bytes inside `masked` show
// as "**".
QStringList HexDumpLines(const QByteArray &bytes, TByteRange masked = {});
