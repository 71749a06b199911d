#!/usr/bin/env python3
"""Writes TLS server flights for the TLS handshake fuzz target.

A real OpenSSL server (Python's ssl module over memory BIOs, with a
throw-away self-signed certificate made by the openssl tool) answers a real
client hello; its bytes, in the target's layout (a split count, the split
sizes, then the server's bytes), are the seeds. The target's client sends a
different hello, so the flights fail at some point of the handshake, after
the record and message parsing they are meant to reach.

    fuzz/seed_tls.py <output dir>   (writes <output dir>/net_tls_handshake/)
"""
import os
import ssl
import subprocess
import sys
import tempfile


def server_flight(version, alpn=None):
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1",
                        "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_ctx.load_cert_chain(cert, key)
        server_ctx.minimum_version = server_ctx.maximum_version = version
        client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client_ctx.check_hostname = False
        client_ctx.verify_mode = ssl.CERT_NONE
        client_ctx.minimum_version = client_ctx.maximum_version = version
        if alpn:
            server_ctx.set_alpn_protocols(alpn)
            client_ctx.set_alpn_protocols(alpn)
        c_in, c_out, s_in, s_out = (ssl.MemoryBIO() for _ in range(4))
        client = client_ctx.wrap_bio(c_in, c_out, server_hostname="localhost")
        server = server_ctx.wrap_bio(s_in, s_out, server_side=True)
        flight = b""
        for _ in range(10):
            for end in (client, server):
                try:
                    end.do_handshake()
                except ssl.SSLWantReadError:
                    pass
            s_in.write(c_out.read())
            data = s_out.read()
            flight += data
            c_in.write(data)
        return flight


def layout(body, splits):
    return bytes([len(splits)] + [s & 0xFF for s in splits]) + body


def main():
    out = os.path.join(sys.argv[1], "net_tls_handshake")
    os.makedirs(out, exist_ok=True)
    flights = {
        "tls13": server_flight(ssl.TLSVersion.TLSv1_3),
        "tls12": server_flight(ssl.TLSVersion.TLSv1_2),
        "tls12_alpn": server_flight(ssl.TLSVersion.TLSv1_2, ["h2", "http/1.1"]),
    }
    for name, body in flights.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(layout(body, []))
        with open(os.path.join(out, name + "_split"), "wb") as f:
            f.write(layout(body, [4, 0, 60, 255, 2, 100]))


if __name__ == "__main__":
    main()
