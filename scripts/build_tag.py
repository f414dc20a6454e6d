"""Prints the build tag: 13 lowercase base32 characters of a hash of the given source files."""
import base64
import hashlib
import sys

digest = hashlib.sha256()
for path in sys.argv[1:]:
    digest.update(path.encode())
    with open(path, "rb") as f:
        digest.update(f.read())
print(base64.b32encode(digest.digest()[:8]).decode().rstrip("=").lower())
