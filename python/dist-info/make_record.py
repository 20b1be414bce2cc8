"""Writes the RECORD (and INSTALLER) of the installed zem distribution: every file of the
package and of its dist-info, with its sha256 and size, as installers record them.

Usage: make_record.py SITE_DIR DIST_INFO_NAME"""

import base64
import hashlib
import os
import sys


def main(site: str, dist_info: str) -> None:
    info = os.path.join(site, dist_info)
    with open(os.path.join(info, "INSTALLER"), "w") as f:
        f.write("cmake\n")
    rows = []
    for top in ("zem", dist_info):
        for here, dirs, files in os.walk(os.path.join(site, top)):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(files):
                path = os.path.join(here, name)
                rel = os.path.relpath(path, site)
                if rel == os.path.join(dist_info, "RECORD"):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
                rows.append("%s,sha256=%s,%d" % (rel, digest.decode(), len(data)))
    rows.append("%s,," % os.path.join(dist_info, "RECORD"))
    with open(os.path.join(info, "RECORD"), "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:3])
