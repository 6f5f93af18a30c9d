#!/usr/bin/python3
"""LDAP client of the access and traffic tests, on python3-ldap3.

Each client connects from its own loopback source address, so the service sees
different client addresses. Prints one JSON object:
  bind    --source S                        {"bound": bool, "outcome": O}
  search  --source S --filter F --attrs A   {"bound": bool, "outcome": O, "entries": [[[attr, [values]], ...], ...]}
  overlap --source S1,S2 --filter F1,F2 --attrs A
          binds every client first, then searches in reverse order:
          {"results": [{"source": S, "bound": bool, "outcome": O, "entries": [...]}, ...]}
The outcome O of the bind says what the service did:
  "bound"       answered the bind with success
  "rejected"    answered the bind with an error code
  "refused"     took the connection and closed it without an answer (a refused client)
  "no answer"   took the connection and sent nothing within the receive time-out
  "unreachable" no connection at all (no listener, nothing to refuse)
Values are decoded as Latin-1, byte for byte.
"""
import argparse
import json
import sys

from ldap3 import NONE, SUBTREE, Connection, Server
from ldap3.core.exceptions import (LDAPSessionTerminatedByServerError, LDAPSocketOpenError,
                                   LDAPSocketReceiveError)
from ldap3.utils.config import set_config_parameter

# "mobile" and "Mobile" are different columns of the service's answer: keep both.
set_config_parameter("CASE_INSENSITIVE_ATTRIBUTE_NAMES", False)


def connection(host, port, source):
    server = Server(host, port=port, get_info=NONE, connect_timeout=5)
    return Connection(server, auto_bind=False, receive_timeout=10, source_address=source,
                      raise_exceptions=False, check_names=False)


def try_bind(conn):
    """The outcome of an anonymous bind (see above)."""
    try:
        conn.open()
    except LDAPSocketOpenError:
        return "unreachable"
    try:
        return "bound" if conn.bind() else "rejected"
    except LDAPSessionTerminatedByServerError:
        return "refused"
    except LDAPSocketReceiveError as error:
        # Closed with the bind request unread, the connection is reset, not ended.
        return "refused" if "reset by peer" in str(error) else "no answer"


def bind_result(conn):
    outcome = try_bind(conn)
    return {"bound": outcome == "bound", "outcome": outcome}


def search(conn, filter_text, attributes):
    try:
        conn.search("", filter_text, search_scope=SUBTREE, attributes=attributes)
    except Exception as error:
        return {"error": str(error), "entries": []}
    entries = []
    for item in conn.response or []:
        if item.get("type") != "searchResEntry":
            continue
        raw = item.get("raw_attributes", {})
        entries.append([[name, [v.decode("latin-1") for v in values]] for name, values in raw.items()])
    return {"entries": entries}


def close(conn):
    try:
        conn.unbind()
    except Exception:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["bind", "search", "overlap"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--filter", default="")
    parser.add_argument("--attrs", default="")
    args = parser.parse_args()
    attributes = [a for a in args.attrs.split(",") if a]

    if args.command == "bind":
        conn = connection(args.host, args.port, args.source)
        result = bind_result(conn)
        close(conn)
    elif args.command == "search":
        conn = connection(args.host, args.port, args.source)
        result = bind_result(conn)
        if result["bound"]:
            result.update(search(conn, args.filter, attributes))
        close(conn)
    else:
        sources = args.source.split(",")
        filters = args.filter.split(",")
        conns = [connection(args.host, args.port, s) for s in sources]
        results = [dict(source=s, **bind_result(c)) for s, c in zip(sources, conns)]
        for index in reversed(range(len(conns))):
            if results[index]["bound"]:
                results[index].update(search(conns[index], filters[index], attributes))
        for conn in conns:
            close(conn)
        result = {"results": results}
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
