"""The shared library's dynamic symbol table holds exactly the functions the
public header declares."""
import re
import subprocess
import sys

header, library = sys.argv[1], sys.argv[2]
text = open(header, encoding="utf-8").read()
text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
declared = set(re.findall(r"^KOVA_API\b[^;(]*?\b(kova_\w+)\s*\(", text, flags=re.M))
out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
exported = set()
for line in out.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "TtWwDdBbRrVvi":
        exported.add(parts[2])
missing = sorted(declared - exported)
extra = sorted(exported - declared)
if missing:
    print("declared but not exported:", ", ".join(missing))
if extra:
    print("exported but not declared:", ", ".join(extra))
print(f"{len(declared)} declared, {len(exported)} exported")
sys.exit(1 if missing or extra or not declared else 0)
