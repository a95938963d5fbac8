"""The other side of an HTTP-encapsulated socket: reads the client's GET and POST requests on
any number of connections, logs each one (method, path, version, host, content type, length,
body) and answers each from the script.

The script maps "GET" and "POST" to lists of answers, used in turn, the last again and again:
  {"body": "text"}   a 200 response with Content-Length and that body (the default: empty)
  {"raw": "text"}    these bytes as they stand (latin-1)
  {"hold": true}     no answer
  {"with_next": true, ...}  the answer is kept and written in one piece with the next one
Usage: encap_responder.py SCRIPT LOG
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../support"))
import fake_http  # noqa: E402


def answer_bytes(answer):
    if "raw" in answer:
        return answer["raw"].encode("latin-1")
    body = answer.get("body", "").encode("latin-1")
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def main():
    fake = fake_http.Fake(sys.argv[1], sys.argv[2])

    def serve(conn, conn_id):
        buf = b""
        kept = b""
        while True:
            got = fake_http.read_request(conn, buf)
            if got is None:
                break
            head, body, buf = got
            method, path, version = (head.split("\r\n")[0].split(" ") + ["", "", ""])[:3]
            fake.log({"conn": conn_id, "n": fake.number(), "method": method, "path": path,
                      "version": version, "host": fake_http.header_value(head, "Host"),
                      "type": fake_http.header_value(head, "Content-Type"),
                      "connection": fake_http.header_value(head, "Connection"),
                      "length": fake_http.header_value(head, "Content-Length"),
                      "body": body.decode("latin-1")})
            answer = fake.next_answer(method)
            if answer.get("hold"):
                continue
            kept += answer_bytes(answer)
            if answer.get("with_next"):
                continue
            conn.sendall(kept)
            kept = b""
        conn.close()

    fake.run(serve)


if __name__ == "__main__":
    main()
