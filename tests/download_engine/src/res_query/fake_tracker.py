"""A fake HTTP tracker for the tracker client's tests: logs every announce (request line, path
before the query, each query field with info_hash and peer_id as hex, the Host, User-Agent,
Accept, Accept-Encoding and Connection headers) and answers from the script, then closes.

The script's "announce" list is used in turn, the last answer again and again:
  {"body_hex": "..."}  a 200 response with these bytes (default: an empty dictionary)
  {"status": 404}      that status with an empty body
  {"hold": true, ...}  the answer waits until the file SCRIPT.release exists
A list "announce:PORT" answers the announces that give that port (another client on the same
address) in place of "announce".
Usage: fake_tracker.py SCRIPT LOG
"""
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../support"))
import fake_http  # noqa: E402


def main():
    fake = fake_http.Fake(sys.argv[1], sys.argv[2])

    def serve(conn, conn_id):
        got = fake_http.read_request(conn, b"")
        if got is None:
            conn.close()
            return
        head = got[0]
        line = head.split("\r\n")[0]
        target = line.split(" ")[1] if line.count(" ") >= 2 else ""
        path, _, query = target.partition("?")
        entry = {"conn": conn_id, "n": fake.number(), "request_line": line, "path": path,
                 "query": query}
        for name in ("Host", "User-Agent", "Accept", "Accept-Encoding", "Connection"):
            entry[name.lower()] = fake_http.header_value(head, name)
        fields = {}
        for pair in query.split("&"):
            key, _, value = pair.partition("=")
            raw = urllib.parse.unquote_to_bytes(value)
            fields[key] = raw.hex() if key in ("info_hash", "peer_id") else raw.decode("latin-1")
        entry["fields"] = fields
        fake.log(entry)
        answer = fake.next_answer("announce:" + fields.get("port", "")) or fake.next_answer("announce")
        if answer.get("hold"):
            fake_http.wait_for(sys.argv[1] + ".release")
        status = answer.get("status", 200)
        body = bytes.fromhex(answer.get("body_hex", "6465"))
        conn.sendall(b"HTTP/1.0 %d X\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                     % (status, len(body)) + body)
        conn.close()

    fake.run(serve)


if __name__ == "__main__":
    main()
