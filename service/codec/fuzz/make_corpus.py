#!/usr/bin/python3
"""Writes the seed corpus of the codec fuzz targets from the codec's test vectors
and from search requests encoded by python3-ldap3. Run from this folder."""
import os

from ldap3 import BASE, DEREF_NEVER, SUBTREE
from ldap3.operation.search import search_operation
from ldap3.protocol.rfc4511 import LDAPMessage, MessageID, ProtocolOp
from pyasn1.codec.ber import encoder


def search(message_id, filter_text, attributes, base="", scope=SUBTREE):
    request = search_operation(base, filter_text, scope, DEREF_NEVER, attributes, 0, 0, False, True, True)
    message = LDAPMessage()
    message["messageID"] = MessageID(message_id)
    message["protocolOp"] = ProtocolOp().setComponentByName("searchRequest", request)
    return encoder.encode(message)


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


requests = {
    "bind-1": hexbytes("300C 020101 6007 020103 0400 8000"),
    "unbind-3": hexbytes("3005 020103 4200"),
    "bind-id-128": hexbytes("300D 02020080 6007 020103 0400 8000"),
    "search-id-300": hexbytes("300D 0202012C 6307 020103 0400 8000"),
    "compare": hexbytes("3007 020104 6E02 0400"),
    "three-bytes": hexbytes("300C02"),
    # binds with a password, in the forms the codec reads: length fields of five and
    # six bytes, untested tags
    "bind-password": hexbytes("3012 020102 600D 020103 0404636E3D61 80027077"),
    "bind-length-5": hexbytes("30850000000012 020102 600D 020103 0404636E3D61 80027077"),
    "bind-length-6": hexbytes("3086000000000012 020102 600D 020103 0404636E3D61 80027077"),
    "bind-id-length-5": hexbytes("3017 02850000000001 02 600D 020103 0404636E3D61 80027077"),
    "bind-tag-31": hexbytes("3112 020102 600D 020103 0404636E3D61 80027077"),
    "bind-tag-10": hexbytes("1012 020102 600D 020103 0404636E3D61 80027077"),
    # binds the codec answers that are not read as a simple or SASL bind
    "bind-op-length-16": hexbytes("308400000015 020101 6090 0201030400 8009") + b"Geheim123",
    "bind-second-credential": hexbytes("301D 020101 6018 020103 0408") + b"cn=admin" + hexbytes("8000 8007") + b"Geheim1",
    "bind-sasl-plain": hexbytes("301F 020101 601A 020103 0400 A313 0405") + b"PLAIN" + hexbytes("040A") + b"\0adm\0Gehe",
}
name_search = search(2, "(&(sn=Mei*)(givenName=K*))", ["sn", "givenName", "telephoneNumber"])
requests["search-sn-givenname"] = name_search
requests["search-sn-givenname-81"] = b"\x30\x81" + name_search[1:]
requests["search-sn-givenname-84"] = b"\x30\x84\x00\x00\x00" + name_search[1:]
requests["search-cut"] = name_search[:10]
filters = [
    "(sn=Mei*)", "(|(cn=Mei*)(telephoneNumber=0221*))", "(&(objectClass=person)(|(cn=Mei*)(sn=Mei*)))",
    "(&(mail=*)(cn=*eie*))", "(|(sn=*er)(sn=Müll*))", "(!(cn=Mei*))", "(|(&(a=x*)(b=y*))(c=z*))",
    "(&(cn=Mei*er)(age>=3)(age<=9)(cn~=Meier))", "(&(cn:dn:2.4.6.8.10:=Meier))", "(&(cn=a\\29b)(sn=Rock'n'Roll*))",
    "(&(!(|(cn=a*)(sn=b*)))(telephoneNumber=0*))", "(cn=Meier)", "(objectClass=*)",
]
for i, filter_text in enumerate(filters):
    requests[f"search-filter-{i}"] = search(7 + i, filter_text, ["cn", "sn", "telephoneNumber"], "ou=Verkäufer")
requests["search-empty-list"] = search(5, "(|(cn=a*)(sn=b*))", [])
keyvalue = {
    "kv-text": search(2, "(vundSearchText=Mei)", ["cn", "telephoneNumber"]),
    "kv-number": search(2, "(vundSearchNumber=0221*)", ["cn", "telephoneNumber", "mobile"]),
    "kv-presence": search(2, "(vundSearchText=*)", ["cn", "telephoneNumber"], scope=BASE),
    "kv-last": search(2, "(cn=Mei)", ["cn", "vundSearchText"]),
    "kv-binary": search(2, "(vundSearchText=a\\0d\\0a)", ["cn"]),
}
targets = {
    "fuzz_message_id": requests,
    "fuzz_request_type": requests,
    "fuzz_search_request": {k: v for k, v in requests.items() if k.startswith("search")},
    "fuzz_vundtext": {**keyvalue, "search-sn-givenname": name_search},
}
for target, seeds in targets.items():
    folder = os.path.join("corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
