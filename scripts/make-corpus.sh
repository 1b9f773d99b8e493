#!/usr/bin/env bash
# Assembles the benchmark corpus in DIR from files that Debian packages
# install, so that every machine of this kind builds the same corpus: one
# entry per kind of data a user compresses, each a few MiB. An entry is a file,
# or a directory whose files are compressed one by one. DIR/SOURCES.tsv says
# where each entry comes from and DIR/MANIFEST.sha256 fixes its bytes; both
# are printed at the end.
#
# The packages the corpus draws on are installed with apt-get when missing.
# A corpus already built by this same script is kept as it is.
#
# Only the access logs and the syslog lines depend on the run: their
# timestamps come from a real nginx on loopback under a fast clock and from
# util-linux logger, so their lines differ from build to build in their times
# (and process ids) alone.
set -euo pipefail

dir=${1:?usage: make-corpus.sh DIR}
self_sum=$(sha256sum "$0" | cut -d' ' -f1)

show_sources() {
  local name what
  while IFS=$'\t' read -r name what; do
    printf '  %-16s %6.2f MiB  %s\n' "$name" "$(du -sb "$1/$name" | awk '{print $1 / 1048576}')" "$what"
  done < "$1/SOURCES.tsv"
}
if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$self_sum" ]; then
  echo "corpus in $dir is up to date:"
  show_sources "$dir"
  exit 0
fi

# Packages whose files make up the corpus, and the producers that turn some of
# them into other forms.
pkgs=(coreutils bash tar gzip bzip2 sqlite3 python3 base-files manpages man-db git-man gcc-12 g++-12 cmake
      libstdc++-12-dev googletest iso-codes unicode-data python3-botocore nginx-light faketime curl
      desktop-base plasma-workspace-wallpapers gnuplot-doc libguava-java
      libmpfr6 libgnutls30 libgmp10 fontconfig-config libpixman-1-0 perl openssl bsdutils nodejs npm python3-torch)
# A machine whose Node.js comes from elsewhere carries its own npm, which
# Debian's npm package conflicts with: take the tools that are there.
if command -v node >/dev/null && command -v npm >/dev/null; then
  pkgs=("${pkgs[@]/#nodejs/}"); pkgs=("${pkgs[@]/#npm/}")
fi
missing=()
for p in "${pkgs[@]}"; do
  [ -n "$p" ] || continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Never empty a directory that is not an earlier corpus.
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/SOURCES.tsv" ]; then
  echo "make-corpus.sh: $dir holds other files; give an empty or new directory" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
rm -rf "${dir:?}"/* "$dir/.complete"
tmp=$(mktemp -d)
cleanup() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
: > "$dir/SOURCES.tsv"
note() { printf '%s\t%s\n' "$1" "$2" >> "$dir/SOURCES.tsv"; }

# Appends whole files, in the order given, until the output reaches LIMIT bytes.
append_upto() {
  local out=$1 limit=$2; shift 2
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -ge "$limit" ] && break
    case "$f" in
      *.gz) gzip -dc "$f" >> "$out" ;;
      *) cat "$f" >> "$out" ;;
    esac
  done
}

# --- source and text
: > "$dir/source.hpp"
append_upto "$dir/source.hpp" 2000000 $(find /usr/include/c++/12 -maxdepth 2 -type f | LC_ALL=C sort)
note source.hpp "C++ source: the libstdc++ 12 headers under /usr/include/c++/12, concatenated (libstdc++-12-dev)"

: > "$dir/text.txt"
append_upto "$dir/text.txt" 2000000 $(LC_ALL=C ls /usr/share/common-licenses/*) \
  $(for p in bash coreutils tar gzip git-man gcc-12 cmake manpages; do dpkg -L "$p"; done | grep -E '^/usr/share/man/man[1-8]/[^/]*\.gz$' | LC_ALL=C sort -u)
note text.txt "text: the licences in /usr/share/common-licenses, then the English man pages (groff source) of bash, coreutils, tar, gzip, git, gcc-12, cmake and manpages"

# --- an ELF binary
cp "$(readlink -f /usr/lib/x86_64-linux-gnu/libstdc++.so.6)" "$dir/libstdc++.so"
note libstdc++.so "ELF x86-64 shared library: /usr/lib/x86_64-linux-gnu/libstdc++.so.6 (libstdc++6 of gcc 12)"

# --- JSON and SQL
mkdir "$dir/json"
boto=/usr/lib/python3/dist-packages/botocore/data
cp "$boto/sagemaker/2017-07-24/service-2.json" "$dir/json/botocore-sagemaker.json"
cp /usr/share/iso-codes/json/iso_639-3.json "$dir/json/"
note json "JSON documents: the SageMaker API model of python3-botocore and the ISO 639-3 table of iso-codes"

python3 - "$tmp/db.sqlite" <<'EOF'
# Loads the Unicode character table and the iso-codes language and region
# tables into SQLite, in file order; the dump below is sqlite3's own.
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE unicode_data (code TEXT PRIMARY KEY, name TEXT, category TEXT, combining INTEGER, "
           "bidi TEXT, decomposition TEXT, decimal TEXT, digit TEXT, numeric TEXT, mirrored TEXT, "
           "old_name TEXT, comment TEXT, upper TEXT, lower TEXT, title TEXT)")
with open("/usr/share/unicode/UnicodeData.txt", encoding="utf-8") as f:
    for line in f:
        v = line.rstrip("\n").split(";")
        if int(v[0], 16) >= 0x10000:
            break
        v[3] = int(v[3])
        db.execute("INSERT INTO unicode_data VALUES (" + ",".join("?" * 15) + ")", v)
for table, key in (("iso_639_3", "639-3"), ("iso_3166_2", "3166-2"), ("iso_3166_1", "3166-1"), ("iso_4217", "4217")):
    rows = json.load(open("/usr/share/iso-codes/json/iso_%s.json" % key, encoding="utf-8"))[key]
    cols = []
    for r in rows:
        for k in r:
            if k not in cols:
                cols.append(k)
    db.execute("CREATE TABLE %s (%s)" % (table, ", ".join('"%s" TEXT' % c for c in cols)))
    for r in rows:
        db.execute("INSERT INTO %s VALUES (%s)" % (table, ",".join("?" * len(cols))), [r.get(c) for c in cols])
db.commit()
EOF
sqlite3 "$tmp/db.sqlite" .dump > "$dir/dump.sql"
note dump.sql "SQL dump: sqlite3 .dump of the Basic Multilingual Plane of UnicodeData.txt (unicode-data) and the ISO 639-3, 3166-1, 3166-2 and 4217 tables (iso-codes)"
sqlite3 -csv -header "$tmp/db.sqlite" "SELECT * FROM unicode_data" > "$dir/unicode_data.csv"
note unicode_data.csv "CSV: sqlite3 -csv output of the unicode_data table of dump.sql"

python3 - "$tmp/db.sqlite" "$dir/mysqldump.sql" <<'EOF'
# The same tables as a mysqldump-style dump: one extended INSERT per 200 rows.
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
def lit(v):
    if v is None:
        return "NULL"
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("\\", "\\\\").replace("'", "\\'") + "'"
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write("-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)\n--\n-- Host: localhost    Database: corpus\n"
            "-- ------------------------------------------------------\n\n/*!40101 SET NAMES utf8mb4 */;\n")
    for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"):
        cols = [r[1] for r in db.execute("PRAGMA table_info(%s)" % table)]
        f.write("\n--\n-- Table structure for table `%s`\n--\n\nDROP TABLE IF EXISTS `%s`;\nCREATE TABLE `%s` (\n%s\n"
                ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n\nLOCK TABLES `%s` WRITE;\n" % (
                    table, table, table, ",\n".join("  `%s` text" % c for c in cols), table))
        rows = db.execute("SELECT * FROM %s" % table).fetchall()
        for i in range(0, len(rows), 200):
            f.write("INSERT INTO `%s` VALUES %s;\n" % (
                table, ",".join("(" + ",".join(lit(v) for v in r) + ")" for r in rows[i:i + 200])))
        f.write("UNLOCK TABLES;\n")
    f.write("\n-- Dump completed on 2026-03-02  6:25:00\n")
EOF
note mysqldump.sql "SQL dump: the tables of dump.sql as a mysqldump-style dump with extended inserts"

# --- log lines: nginx on loopback serving /usr/share/doc to a fixed request mix
mkdir -p "$tmp/nginx"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  log_format bench '\$http_x_forwarded_for - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent "\$http_referer" "\$http_user_agent" \$request_length';
  log_format benchjson escape=json '{"time":"\$time_iso8601","remote_addr":"\$http_x_forwarded_for",'
                                   '"request":"\$request","status":\$status,"bytes":\$body_bytes_sent,'
                                   '"referer":"\$http_referer","agent":"\$http_user_agent",'
                                   '"request_length":\$request_length}';
  access_log $tmp/access.log bench;
  access_log $tmp/access.jsonl benchjson;
  keepalive_requests 1000000;
  if_modified_since before;
  server {
    listen 127.0.0.1:$port;
    root /usr/share/doc;
    autoindex on;
  }
}
EOF
faketime -f "@2026-03-02 06:25:00 x400" /usr/sbin/nginx -c "$tmp/nginx/nginx.conf" &
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/robots.txt" && break
  sleep 0.1
done
: > "$tmp/access.log"  # drop the readiness probe; nginx appends, so the next line starts the file
: > "$tmp/access.jsonl"
python3 - "$port" 10000 <<'EOF'
# A fixed, seeded mix of visitors, pages, methods and conditional requests.
import http.client, random, subprocess, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(20260302)
pkgs = ["bash", "coreutils", "tar", "gzip", "cmake", "git-man", "gcc-12", "sqlite3", "nginx-light", "iso-codes",
        "unicode-data", "python3-botocore", "googletest", "perl", "openssl", "strace", "gnupg", "libgmp10"]
paths = []
for p in pkgs:
    files = subprocess.run(["dpkg", "-L", p], capture_output=True, text=True).stdout.split()
    docs = sorted(f for f in files if f.startswith("/usr/share/doc/" + p + "/"))
    paths += [f[len("/usr/share/doc"):] for f in docs]
    paths.append("/" + p + "/")
paths += ["/favicon.ico", "/robots.txt", "/wp-login.php", "/.env", "/admin/", "/index.php?page=1"]
agents = [
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_6) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.6 Safari/605.1.15",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "curl/7.88.1", "Wget/1.21.3", "python-requests/2.28.1", "Debian APT-HTTP/1.3 (2.6.1)",
]
clients = ["%d.%d.%d.%d" % (rnd.randint(1, 223), rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(1, 254))
           for _ in range(400)]
weights = [1.0 / (i + 1) for i in range(len(clients))]
conn = http.client.HTTPConnection("127.0.0.1", port)
for i in range(count):
    ci = rnd.choices(range(len(clients)), weights)[0]
    client = clients[ci]
    path = rnd.choice(paths) if rnd.random() < 0.93 else "/missing/%d.html" % rnd.randint(1, 5000)
    headers = {"User-Agent": agents[ci % len(agents)] if rnd.random() < 0.9 else rnd.choice(agents),
               "X-Forwarded-For": client}
    if rnd.random() < 0.4:
        headers["Referer"] = "http://docs.example.org" + rnd.choice(paths)
    if rnd.random() < 0.1:
        headers["If-Modified-Since"] = "Sat, 01 Mar 2026 00:00:00 GMT"
    if rnd.random() < 0.05:
        headers["Range"] = "bytes=0-%d" % rnd.randint(100, 4000)
    method = "HEAD" if rnd.random() < 0.05 else "GET"
    conn.request(method, path, headers=headers)
    conn.getresponse().read()
conn.close()
EOF
kill "$(cat "$tmp/nginx.pid")"
wait
rm -f "$tmp/nginx.pid"
cp "$tmp/access.log" "$dir/access.log"
note access.log "log lines: nginx (nginx-light) access log of 10000 seeded requests for /usr/share/doc on loopback, clock under faketime x400"
cp "$tmp/access.jsonl" "$dir/access.jsonl"
note access.jsonl "JSON lines: the same requests logged by nginx in a log_format with escape=json"

# --- syslog lines: util-linux logger (bsdutils) to a datagram socket, stored as
# a syslog daemon stores them (the priority prefix dropped)
python3 - "$tmp/log.sock" "$dir/syslog.log" <<'EOF' &
import re, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[1] + ".ready", "w").close()
s.settimeout(60)
with open(sys.argv[2], "wb") as f:
    while True:
        msg = s.recv(65536)
        if msg == b"done":
            break
        f.write(re.sub(rb"^<[0-9]+>", b"", msg.rstrip(b"\n")) + b"\n")
EOF
receiver=$!
for _ in $(seq 100); do [ -e "$tmp/log.sock.ready" ] && break; sleep 0.05; done
python3 - "$tmp/syslog" <<'EOF'
# Message bodies of five daemons, seeded, one file per tag for one logger each.
import random, sys
rnd = random.Random(20260302)
users = ["alice", "bob", "carol", "dave", "erin", "frank"]
out = {t: open("%s.%s" % (sys.argv[1], t), "w") for t in ("sshd", "CRON", "kernel", "app", "systemd")}
for i in range(40000):
    k = rnd.random()
    if k < 0.3:
        out["sshd"].write("Accepted publickey for %s from 10.%d.%d.%d port %d ssh2: ED25519 SHA256:%08x\n" % (
            rnd.choice(users), rnd.randint(0, 3), rnd.randint(0, 255), rnd.randint(1, 254),
            rnd.randint(32768, 60999), rnd.getrandbits(32)))
    elif k < 0.45:
        out["CRON"].write("(root) CMD (cd / && run-parts --report /etc/cron.hourly)\n")
    elif k < 0.6:
        out["kernel"].write("[%d.%06d] eth0: link %s, 1000Mbps, full-duplex\n" % (
            i * 3, rnd.randint(0, 999999), rnd.choice(["up", "down"])))
    elif k < 0.85:
        out["app"].write("job %d finished in %dms status=%s\n" % (
            i, rnd.randint(1, 5000), rnd.choice(["ok", "ok", "retry"])))
    else:
        out["systemd"].write("Started session %d of user %s.\n" % (rnd.randint(1, 9999), rnd.choice(users)))
EOF
for tag in sshd CRON kernel app systemd; do
  logger --rfc3164 -u "$tmp/log.sock" -t "$tag" -i < "$tmp/syslog.$tag"
done
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"done", sys.argv[1])' "$tmp/log.sock"
wait "$receiver"
note syslog.log "syslog lines: 40000 seeded messages of five tags sent by util-linux logger (bsdutils) in RFC 3164 form to a socket, priority prefix dropped"

# --- delimited text
mkdir "$dir/delimited"
cp /usr/share/unicode/UnicodeData.txt "$dir/delimited/"
{ bzip2 -dc /usr/share/unicode/Unihan_Readings.txt.bz2 || true; } | head -n 8000 > "$dir/delimited/Unihan_Readings.txt"
note delimited "delimited text: UnicodeData.txt (semicolons) and the first 8000 lines of Unihan_Readings.txt (tabs), unicode-data"

# --- a tarball of a source tree
tar -C /usr/src --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=ustar \
  -cf "$dir/googletest.tar" googletest
note googletest.tar "tar archive of a source tree: /usr/src/googletest (googletest), ustar, sorted, fixed times"

# --- gzip files: changelogs under /usr/share/doc, one per package, duplicates left out
mkdir "$dir/gzip"
for p in libmpfr6 libgnutls30 libgmp10 libpixman-1-0 fontconfig-config coreutils bash tar gzip cmake perl \
         openssl sqlite3; do
  for f in /usr/share/doc/"$p"/changelog.gz /usr/share/doc/"$p"/changelog.Debian.gz; do
    [ -f "$f" ] || continue
    sum=$(sha256sum "$f" | cut -c1-16)
    ls "$dir"/gzip/*."$sum".gz >/dev/null 2>&1 && continue
    cp "$f" "$dir/gzip/$p.$(basename "$f" .gz).$sum.gz"
  done
done
note gzip "gzip files: changelog.gz and changelog.Debian.gz of 13 packages under /usr/share/doc"

# --- PNG and JPEG files
mkdir "$dir/png"
for f in $(find /usr/share/plymouth/themes /usr/share/desktop-base -name '*.png' -size +100k -size -1500k | LC_ALL=C sort); do
  sum=$(sha256sum "$f" | cut -c1-16)
  ls "$dir"/png/*."$sum".png >/dev/null 2>&1 && continue
  cp "$f" "$dir/png/$(basename "$f" .png).$sum.png"
done
note png "PNG files: the images of 100 KiB to 1.5 MiB in desktop-base (plymouth and grub themes), duplicates left out"

mkdir "$dir/jpeg"
for w in Autumn BytheWater FallenLeaf Path; do
  cp "/usr/share/wallpapers/$w/contents/images/2560x1600.jpg" "$dir/jpeg/$w.jpg"
done
note jpeg "JPEG files: four 2560x1600 photographs of plasma-workspace-wallpapers (Autumn, BytheWater, FallenLeaf, Path)"

# --- a PDF and a jar
cp /usr/share/doc/gnuplot/gnuplot.pdf "$dir/gnuplot.pdf"
note gnuplot.pdf "PDF: the gnuplot manual, /usr/share/doc/gnuplot/gnuplot.pdf (gnuplot-doc)"
cp "$(readlink -f /usr/share/java/guava.jar)" "$dir/guava.jar"
note guava.jar "Java archive: /usr/share/java/guava.jar (libguava-java)"

# --- Parquet files: the fixtures' writers (tests/data/parquet/make.sh, pinned
# npm packages) at 50000 rows; their snappy and zstd files
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir "$dir/parquet"
sh "$repo/tests/data/parquet/make.sh" "$tmp/parquet" 50000 > "$tmp/parquet.log" 2>&1 || {
  cat "$tmp/parquet.log" >&2
  echo "make-corpus.sh: the Parquet writers failed (npm packages unreachable?)" >&2
  exit 1
}
cp "$tmp"/parquet/*_snappy*.parquet "$tmp"/parquet/*_zstd*.parquet "$dir/parquet/"
note parquet "Parquet files: 50000 seeded rows written by DuckDB (@duckdb/node-api 1.5.6-r.1, page versions 1 and 2) and nodejs-polars 0.25.2 with snappy and zstd, as tests/data/parquet/make.sh makes its fixtures"

# --- tensors: seeded weights of a small transformer layer saved by torch and
# written as safetensors
mkdir "$dir/tensors"
/usr/bin/python3 "$repo/scripts/make-tensors.py" "$dir/tensors"
note tensors "tensors: seeded weights (float32, bfloat16, float16, float64, int64, int32, bool) saved by torch.save of python3-torch (model.pt) and the same tensors as safetensors (model.safetensors), scripts/make-tensors.py"

(cd "$dir" && find . -type f ! -name SOURCES.tsv ! -name MANIFEST.sha256 ! -name .complete | LC_ALL=C sort |
  xargs sha256sum > MANIFEST.sha256)
echo "$self_sum" > "$dir/.complete"
echo "corpus in $dir:"
show_sources "$dir"
