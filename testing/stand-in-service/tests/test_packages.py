"""Signed update packages: the signer against RFC 8032, what a package holds, its release and a torn download."""
import base64
import gzip
import io
import socket
import tarfile
import unittest

from standin import ed25519
from tests.harness import ServiceTestCase, sha


class Signer(unittest.TestCase):
    def test_rfc8032_vectors(self):
        cases = [  # RFC 8032 section 7.1, tests 1 and 2
            ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", b"",
             "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
             "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
            ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", bytes([0x72]),
             "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
             "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
             "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
        ]
        for secret, message, public, signature in cases:
            key = bytes.fromhex(secret)
            self.assertEqual(ed25519.public_key(key).hex(), public)
            self.assertEqual(ed25519.sign(key, message).hex(), signature)


class Packages(ServiceTestCase):
    FILES = [
        {"path": "bin", "type": "dir"},
        {"path": "bin/Morvaglint", "content": "#!/bin/sh\n", "mode": 0o755},
        {"path": "share/note", "type": "symlink", "target": "../bin/Morvaglint"},
    ]

    def make(self, **extra):
        return self.service.control("POST", "package", {"version": "1.3.0", "build": "130", "files": self.FILES,
                                                        **extra})["release"]

    def test_release_points_at_a_signed_package(self):
        release = self.make()
        latest = self.service.request("GET", "/download/linux/latest.json").json
        self.assertEqual({k: latest[k] for k in ("version", "build", "package")}, release)
        package = release["package"]
        path = package["url"].removeprefix(self.service.base)
        r = self.service.request("GET", path)
        self.assertEqual((r.status, r.headers["Content-Type"]), (200, "application/gzip"))
        self.assertEqual((len(r.body), sha(r.body)), (package["size"], package["sha256"]))
        key = base64.b64decode(self.service.control("GET", "update-key")["public_key"])
        self.assertEqual(len(key), 32)
        signature = base64.b64decode(package["signature"])
        self.assertEqual(len(signature), 64)
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(r.body))) as tar:
            entries = {m.name: (m.type, m.mode, m.linkname) for m in tar.getmembers()}
        self.assertEqual(entries["bin/Morvaglint"], (tarfile.REGTYPE, 0o755, ""))
        self.assertEqual(entries["share/note"][::2], (tarfile.SYMTYPE, "../bin/Morvaglint"))

    def test_refused_requests(self):
        for body in ({"version": "../1"}, {"version": "1", "build": "a/b"}, {"version": "1", "files": {}},
                     {"version": "1", "files": [{"path": "x", "type": "fifo"}]},
                     {"version": "1", "files": [{"path": "x", "type": "symlink"}]}):
            r = self.service.request("POST", "/_control/package", body)
            self.assertEqual((r.status, r.error), (400, "bad_control_request"), body)

    def test_unknown_package_is_404(self):
        self.assertEqual(self.service.request("GET", "/packages/none.tar.gz").status, 404)

    def test_truncate_fault_tears_the_body(self):
        package = self.make()["package"]
        path = package["url"].removeprefix(self.service.base)
        self.service.control("POST", "faults", {"path": "^/packages/", "action": "truncate", "keep_bytes": 10})
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(f"Content-Length: {package['size']}".encode(), head)
        self.assertEqual(len(body), 10)


if __name__ == "__main__":
    unittest.main()
