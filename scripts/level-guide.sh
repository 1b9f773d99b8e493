#!/usr/bin/env bash
# The second level table of docs/measurements.md: output bytes of zstd -3, zstd -19 and
# xz -9 (their command-line tools) beside vorl_compress2 on one thread at
# default, fast, turbo, max, ultra (records 0 and 1) and cold, for ten files
# made from what a Debian machine holds: Python's standard library, Debian
# changelogs, two JSON files, an strace log, two apt logs, two CSV files
# (Python's csv) and an SQL dump (sqlite3). Every output is restored and
# compared. The files differ from machine to machine: quote ranges from a
# run as "these files, this run".
# usage: scripts/level-guide.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=${2:-$build/level-guide}
lib="$build/libvorl.so"
[ -e "$lib" ] || { echo "level-guide: no $lib; build the library first" >&2; exit 1; }
for tool in zstd xz python3 sqlite3 strace dpkg-query; do
  command -v "$tool" >/dev/null || { echo "level-guide: $tool is needed" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

# The files, 47 KB to 1.5 MB each.
py=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
# (head ends the pipes early: their writers' SIGPIPE is expected.)
(set +o pipefail; LC_ALL=C ls "$py"/*.py | xargs cat 2>/dev/null | head -c 1500000 >python_stdlib.py)
(set +o pipefail
 for f in $(LC_ALL=C ls /usr/share/doc/*/changelog.Debian.gz); do zcat "$f"; done 2>/dev/null | head -c 1500000 >changelogs.txt)
cp /usr/share/iso-codes/json/iso_3166-2.json iso_3166-2.json
find /usr/lib/python3/dist-packages/botocore/data/redshift -name service-2.json | head -1 | xargs -r -I{} cp {} redshift_service.json
strace -f -o strace.log python3 -c 'import json, email, http.client, decimal, asyncio' 2>/dev/null
[ -f /var/log/apt/eipp.log.xz ] && xz -dc /var/log/apt/eipp.log.xz >apt_eipp.log
[ -f /var/log/apt/history.log ] && cp /var/log/apt/history.log apt_history.log
rm -f dump.db
python3 - <<'EOF'
import csv, json, sqlite3, subprocess
rows = json.load(open('/usr/share/iso-codes/json/iso_639-3.json'))['639-3']
keys = sorted({k for r in rows for k in r})
with open('iso_639-3.csv', 'w', newline='') as f:
    w = csv.writer(f)
    w.writerow(keys)
    for r in rows: w.writerow([r.get(k, '') for k in keys])
fmt = '${Package}\t${Version}\t${Architecture}\t${Installed-Size}\t${Maintainer}\t${Source}\t${binary:Summary}\n'
pk = [l.split('\t') for l in subprocess.run(['dpkg-query', '-W', '-f', fmt], capture_output=True, text=True).stdout.splitlines()]
pk = [(r + [''] * 7)[:7] for r in pk]
with open('packages.csv', 'w', newline='') as f:
    w = csv.writer(f)
    w.writerow(['package', 'version', 'arch', 'installed_size', 'maintainer', 'source', 'summary'])
    w.writerows(pk)
db = sqlite3.connect('dump.db')
db.execute('create table packages(package text, version text, arch text, installed_size int, maintainer text, source text, summary text)')
db.executemany('insert into packages values(?,?,?,?,?,?,?)', pk)
db.execute('create table languages(' + ','.join(f'"{k}" text' for k in keys) + ')')
db.executemany('insert into languages values(' + ','.join('?' * len(keys)) + ')', [[r.get(k, '') for k in keys] for r in rows])
db.commit()
EOF
sqlite3 dump.db .dump >sqlite_dump.sql
rm -f dump.db

echo "level-guide: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')" >&2
LIB="$lib" python3 - python_stdlib.py changelogs.txt iso_3166-2.json redshift_service.json strace.log apt_eipp.log \
  apt_history.log iso_639-3.csv packages.csv sqlite_dump.sql <<'EOF'
import ctypes, os, subprocess, sys
L = ctypes.CDLL(os.environ['LIB'])
P = ctypes.POINTER(ctypes.c_uint8)
L.vorl_compress2.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_int, ctypes.c_int,
                             ctypes.POINTER(P), ctypes.POINTER(ctypes.c_size_t)]
L.vorl_decompress2.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(P), ctypes.POINTER(ctypes.c_size_t)]
L.vorl_free.argtypes = [P, ctypes.c_size_t]

def call(f, *args):
    o, n = P(), ctypes.c_size_t()
    if f(*args, ctypes.byref(o), ctypes.byref(n)) != 0: sys.exit('level-guide: a call failed')
    b = ctypes.string_at(o, n.value)
    L.vorl_free(o, n.value)
    return b

def vorl(d, level, records):
    c = call(L.vorl_compress2, d, len(d), level, records, 1)
    if call(L.vorl_decompress2, c, len(c)) != d: sys.exit('level-guide: a restore differs')
    return len(c)

tools = [('zstd -3', ['zstd', '-3', '-c', '-q']), ('zstd -19', ['zstd', '-19', '-c', '-q']), ('xz -9', ['xz', '-9', '-c'])]
levels = [('default', 0, 0), ('fast', 1, 0), ('turbo', 2, 0), ('max', 3, 0), ('ultra', 4, 0),
          ('max, `records` 1', 3, 1), ('ultra, `records` 1', 4, 1), ('cold', 5, 0)]
cols = ['bytes'] + [t for t, _ in tools] + [n for n, _, _ in levels]
print('| input | ' + ' | '.join(cols) + ' |')
print('|---|' + '---:|' * len(cols))
for path in sys.argv[1:]:
    if not os.path.exists(path): continue
    d = open(path, 'rb').read()
    row = [len(d)] + [len(subprocess.run(c, input=d, capture_output=True, check=True).stdout) for _, c in tools]
    row += [vorl(d, lv, rec) for _, lv, rec in levels]
    print(f'| `{path}` | ' + ' | '.join(str(x) for x in row) + ' |', flush=True)
EOF
