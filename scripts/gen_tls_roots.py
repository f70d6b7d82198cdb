#!/usr/bin/env python3
"""Writes the C++ source that holds the public web root certificates.

Reads every *.crt file (one PEM certificate each) of the Mozilla root list as
Debian's ca-certificates package ships it, turns each into DER and writes them
as byte arrays. Prints the number of roots embedded, for the build to show.
"""
import argparse
import base64
import pathlib
import re
import sys

PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\s*(.*?)\s*-----END CERTIFICATE-----", re.S)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()

    files = sorted(args.dir.glob("*.crt"))
    roots = []
    for path in files:
        blocks = PEM.findall(path.read_bytes())
        if len(blocks) != 1:
            print(f"{path}: expected one PEM certificate, found {len(blocks)}", file=sys.stderr)
            return 1
        der = base64.b64decode(b"".join(blocks[0].split()), validate=True)
        if len(der) < 4 or der[0] != 0x30:
            print(f"{path}: not a DER certificate", file=sys.stderr)
            return 1
        roots.append((path.name, der))
    if not roots:
        print(f"{args.dir}: no root certificates found", file=sys.stderr)
        return 1

    out = ["// Generated at build time by scripts/gen_tls_roots.py from",
           f"// {args.dir}; do not edit.",
           '#include "client/tls_roots.h"', "",
           "namespace qelvo::client {", "namespace {", ""]
    for i, (name, der) in enumerate(roots):
        out.append(f"// {name}")
        out.append(f"constexpr unsigned char kRoot{i}[] = {{")
        for at in range(0, len(der), 20):
            out.append("    " + ", ".join(f"0x{b:02x}" for b in der[at:at + 20]) + ",")
        out.append("};")
    out += ["", f"constexpr RootCert kRoots[{len(roots)}] = {{"]
    out += [f"    {{kRoot{i}, sizeof kRoot{i}}}," for i in range(len(roots))]
    out += ["};", "", "}  // namespace", "",
            "std::span<const RootCert> builtin_roots() noexcept { return kRoots; }", "",
            "}  // namespace qelvo::client", ""]

    text = "\n".join(out)
    # Rewriting an unchanged file would rebuild the library on every configure.
    if not args.out.exists() or args.out.read_text() != text:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text)
    print(len(roots))
    return 0


if __name__ == "__main__":
    sys.exit(main())
