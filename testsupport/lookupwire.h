#pragma once

// The few LDAP messages a telephone sends, encoded by hand (BER, definite lengths),
// and the framing of the messages that come back. Header-only and free of Qt so that
// the benchmark's client threads and the robustness tests share it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lookupwire {

using Bytes = std::string;

// Operation tags of RFC 4511 (application class).
enum Tag : unsigned char {
    BindRequest = 0x60,
    BindResponse = 0x61,
    UnbindRequest = 0x42,
    SearchRequest = 0x63,
    SearchResultEntry = 0x64,
    SearchResultDone = 0x65,
};

inline Bytes length(std::size_t n)
{
    if (n < 0x80)
        return Bytes(1, char(n));
    Bytes digits;
    for (std::size_t v = n; v; v >>= 8)
        digits.insert(digits.begin(), char(v & 0xff));
    return Bytes(1, char(0x80 | digits.size())) + digits;
}

inline Bytes tlv(unsigned char tag, const Bytes &content)
{
    return Bytes(1, char(tag)) + length(content.size()) + content;
}

inline Bytes integer(unsigned char tag, std::int64_t value)
{
    Bytes digits;
    do {
        digits.insert(digits.begin(), char(value & 0xff));
        value >>= 8;
    } while (value != 0 && value != -1);
    // Keep the sign bit of the first byte right.
    if (value == 0 && (digits.front() & 0x80))
        digits.insert(digits.begin(), '\0');
    if (value == -1 && !(digits.front() & 0x80))
        digits.insert(digits.begin(), '\xff');
    return tlv(tag, digits);
}

inline Bytes message(int messageId, const Bytes &protocolOp)
{
    return tlv(0x30, integer(0x02, messageId) + protocolOp);
}

// An anonymous simple bind, LDAP version 3.
inline Bytes bindRequest(int messageId)
{
    return message(messageId, tlv(BindRequest, integer(0x02, 3) + tlv(0x04, "") + tlv(0x80, "")));
}

inline Bytes unbindRequest(int messageId)
{
    return message(messageId, tlv(UnbindRequest, ""));
}

// (attribute=prefix*), a substrings filter with an initial part only.
inline Bytes prefixFilter(const std::string &attribute, const std::string &prefix)
{
    return tlv(0xA4, tlv(0x04, attribute) + tlv(0x30, tlv(0x80, prefix)));
}

inline Bytes orFilter(const std::vector<Bytes> &items)
{
    Bytes content;
    for (const Bytes &item : items)
        content += item;
    return tlv(0xA1, content);
}

inline Bytes searchRequest(int messageId, const Bytes &filter, const std::vector<std::string> &attributes,
                           const std::string &base = "")
{
    Bytes attributeList;
    for (const std::string &a : attributes)
        attributeList += tlv(0x04, a);
    const Bytes body = tlv(0x04, base) + integer(0x0A, 2) /* wholeSubtree */ + integer(0x0A, 0) /* never deref */
                       + integer(0x02, 0) + integer(0x02, 0) + tlv(0x01, Bytes(1, '\0')) + filter
                       + tlv(0x30, attributeList);
    return message(messageId, tlv(SearchRequest, body));
}

// The lookup a telephone sends: (|(sn=P*)(givenName=P*)) for sn, givenName, telephoneNumber.
inline Bytes telephoneLookup(int messageId, const std::string &prefix)
{
    return searchRequest(messageId, orFilter({prefixFilter("sn", prefix), prefixFilter("givenName", prefix)}),
                         {"sn", "givenName", "telephoneNumber"});
}

// One received LDAP message: its id and the tag of its protocol operation.
struct Message
{
    int id = -1;
    unsigned char op = 0;
    std::size_t size = 0; // bytes of the whole message
};

// Reads the header of the LDAPMessage at the start of `buffer`. Returns nothing when
// more bytes are needed; a message that cannot be an LDAPMessage gives op 0 and the
// size of what is there, so that the caller counts an error and stops.
inline std::optional<Message> frame(const Bytes &buffer)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
    // Reads a length at i; false when it runs past the buffer.
    const auto readLength = [&](std::size_t &i, std::size_t &out) -> int {
        if (i >= buffer.size())
            return 0;
        const unsigned char first = byte(i++);
        if (first < 0x80) {
            out = first;
            return 1;
        }
        const unsigned n = first & 0x7f;
        if (n == 0 || n > 4)
            return -1;
        if (i + n > buffer.size())
            return 0;
        out = 0;
        for (unsigned k = 0; k < n; ++k)
            out = (out << 8) | byte(i++);
        return 1;
    };
    if (buffer.empty())
        return std::nullopt;
    Message m;
    if (byte(0) != 0x30) {
        m.size = buffer.size();
        return m;
    }
    std::size_t i = 1, outer = 0;
    const int r = readLength(i, outer);
    if (r == 0)
        return std::nullopt;
    if (r < 0) {
        m.size = buffer.size();
        return m;
    }
    if (buffer.size() < i + outer)
        return std::nullopt;
    m.size = i + outer;
    // message id
    if (i + 2 > m.size || byte(i) != 0x02) {
        m.op = 0;
        return m;
    }
    ++i;
    std::size_t idLength = 0;
    if (readLength(i, idLength) != 1 || idLength == 0 || idLength > 4 || i + idLength >= m.size) {
        m.op = 0;
        return m;
    }
    long id = (byte(i) & 0x80) ? -1 : 0;
    for (std::size_t k = 0; k < idLength; ++k)
        id = (id << 8) | byte(i + k);
    m.id = int(id);
    m.op = byte(i + idLength);
    return m;
}
} // namespace lookupwire
