#!/usr/bin/python3
"""Cross-checks the codec with ldap3's RFC 4511 schema on pyasn1: the answers the
codec encodes must decode cleanly and mean what they should, and search requests
that ldap3 encodes must decode to the expected filter text and attribute list."""
import json
import subprocess
import sys

from ldap3 import DEREF_NEVER, SUBTREE
from ldap3.operation.search import search_operation
from ldap3.protocol.rfc4511 import LDAPMessage, MessageID, ProtocolOp
from pyasn1.codec.ber import decoder, encoder

TOOL = sys.argv[1]
failures = []


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout.strip()


def decode(hex_text):
    data = bytes.fromhex(hex_text)
    message, rest = decoder.decode(data, asn1Spec=LDAPMessage())
    if rest:
        raise ValueError("bytes after the message: " + rest.hex())
    if encoder.encode(message) != data:
        raise ValueError("not in the canonical encoding")
    return message


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def check_result(name, hex_text, message_id, operation):
    message = decode(hex_text)
    op = message["protocolOp"]
    check(name, int(message["messageID"]) == message_id, f"message id {message['messageID']}")
    check(name, op.getName() == operation, op.getName())
    result = op.getComponent()
    check(name, str(result["resultCode"]) == "success", str(result["resultCode"]))
    check(name, bytes(result["matchedDN"]) == b"" and bytes(result["diagnosticMessage"]) == b"", "texts")


def check_entry(name, hex_text, message_id, dn, attributes):
    message = decode(hex_text)
    op = message["protocolOp"]
    check(name, int(message["messageID"]) == message_id, f"message id {message['messageID']}")
    check(name, op.getName() == "searchResEntry", op.getName())
    entry = op.getComponent()
    check(name, bytes(entry["object"]).decode() == dn, bytes(entry["object"]))
    got = [(bytes(a["type"]).decode(), [bytes(v).decode() for v in a["vals"]]) for a in entry["attributes"]]
    check(name, got == attributes, got)


for message_id in (0, 1, 127, 128, 200, 300, 65536, 2**31 - 1):
    check_result(f"bind {message_id}", tool("bind", str(message_id)), message_id, "bindResponse")
    check_result(f"done {message_id}", tool("done", str(message_id)), message_id, "searchResDone")

check_entry("Meier row", tool("entry", "ConnectionId=3;MessageId=2;sn=Meier;givenName=Anna;telephoneNumber=0301234;"),
            2, "CN=Meier", [("sn", ["Meier"]), ("givenName", ["Anna"]), ("telephoneNumber", ["0301234"])])
check_entry("Müller", tool("entry", "ConnectionId=3;MessageId=200;sn=Müller;"), 200, "CN=Müller",
            [("sn", ["Müller"])])
check_entry("Hans", tool("entry", "ConnectionId=3;MessageId=5;cn=Hans;sn=;"), 5, "CN=Hans",
            [("cn", ["Hans"]), ("sn", [""])])
check_entry("DN escaped", tool("entry", "C=1;M=9;sn=Meier, Hans + Co;"), 9, "CN=Meier\\, Hans \\+ Co",
            [("sn", ["Meier, Hans + Co"])])
long_value = "x" * 300
check_entry("long value", tool("row", "C", "1", "M", "70000", "cn", long_value, "description", "a;b=c"),
            70000, "CN=" + long_value, [("cn", [long_value]), ("description", ["a;b=c"])])


def search_message(message_id, filter_text, attributes, base=""):
    request = search_operation(base, filter_text, SUBTREE, DEREF_NEVER, attributes, 0, 0, False, True, True)
    message = LDAPMessage()
    message["messageID"] = MessageID(message_id)
    message["protocolOp"] = ProtocolOp().setComponentByName("searchRequest", request)
    return encoder.encode(message).hex()


searches = [
    ("(&(sn=Mei*)(givenName=K*))", ["sn", "givenName", "telephoneNumber"], "(sn=Mei*)&(givenName=K*)&"),
    ("(sn=Mei*)", ["sn"], "(sn=Mei*)"),
    ("(|(cn=Mei*)(telephoneNumber=0221*))", ["cn"], "(cn=Mei*)|(telephoneNumber=0221*)|"),
    ("(&(objectClass=person)(|(cn=Mei*)(sn=Mei*)))", ["cn"], "(objectClass=person)&((cn=Mei*)|(sn=Mei*)|)"),
    ("(&(mail=*)(cn=*eie*))", ["cn"], "(mail=*)&(cn=*eie*)&"),
    ("(|(sn=*er)(sn=Müll*))", ["sn"], "(sn=*er)|(sn=Müll*)|"),
    ("(!(cn=Mei*))", ["cn"], "!(cn=Mei*)!"),
    ("(|(&(a=x*)(b=y*))(c=z*))", ["a"], "((a=x*)&(b=y*))|(c=z*)|"),
    ("(&(cn=Mei*er)(age>=3)(age<=9)(cn~=Meier))", ["cn"], "(cn=Mei*er)&(age>=3)&(age<=9)&(cn~=Meier)&"),
    ("(&(cn:dn:2.4.6.8.10:=Meier))", ["cn"], "(cn:dn:2.4.6.8.10:=Meier)&"),
    ("(&(cn=a\\29b))", ["cn"], "(cn=a)b)&"),
]
for filter_text, attributes, rendered in searches:
    for message_id in (7, 160, 300):
        got = json.loads(tool("search", search_message(message_id, filter_text, attributes, "ou=Verkäufer")))
        check(filter_text, got.get("filter") == rendered, got)
        check(filter_text, got.get("attributes") == attributes, got)
        check(filter_text, got.get("messageId") == message_id and got.get("type") == 0x63, got)

got = json.loads(tool("search", search_message(2, "(cn=Meier)", ["cn"])))
check("single equality", "error" in got, got)
got = json.loads(tool("vundtext", search_message(2, "(vundSearchText=Mei)", ["cn", "telephoneNumber"])))
check("key-value", got == {"filter": "(cn=Mei*)|(telephoneNumber=Mei*)|", "attributes": ["cn", "telephoneNumber"]}, got)

for failure in failures:
    print("FAIL", failure)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
