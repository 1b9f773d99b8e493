#!/usr/bin/env bash
# Writes the record-model test fixtures into tests/data/records (or DIR): small
# real line-oriented texts, at most 64 KiB each, made by the programs that
# write such texts in the wild.
#
#   sqlite.sql      sqlite3 .dump of a table of /etc/services
#   sqlite.csv      the same table as sqlite3 -csv output (no commas in fields)
#   sqlite.tsv      the same table as sqlite3 tab-separated output
#   pg_copy.sql     a pg_dump-style COPY block of the table (written here)
#   mysqldump.sql   a mysqldump-style dump with extended inserts (written here)
#   nginx.jsonl     nginx access log in a log_format with escape=json
#   nginx.log       nginx access log in the combined format, a varied request
#                   mix (paths, agents and referers mixed freely)
#   combined.log    nginx's predefined combined log of curl fetching a few
#                   real files with a handful of agents
#   syslog3164.log  util-linux logger lines in RFC 3164 form, read off a socket
#   syslog5424.log  util-linux logger lines in RFC 5424 form, read off a socket
#   dpkg.log        the start of /var/log/dpkg.log, when present
#
# nginx runs on loopback under a private configuration; the logger lines go to
# a Unix datagram socket this script opens. Times in the logs are the run's.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/tests/data/records}
limit=65536
mkdir -p "$dir"
tmp=$(mktemp -d)
cleanup() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Keeps whole lines of the input up to the size limit.
cap() { python3 -c '
import sys
data = sys.stdin.buffer.read()
limit = int(sys.argv[1])
if len(data) > limit:
    data = data[:data.rfind(b"\n", 0, limit) + 1]
sys.stdout.buffer.write(data)' "$limit"; }

# --- a real table: the services of /etc/services
python3 - "$tmp/db.sqlite" <<'EOF'
import re, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT, port INTEGER, proto TEXT, aliases TEXT, comment TEXT)")
rows = []
for line in open("/etc/services", encoding="utf-8", errors="replace"):
    body, _, comment = line.rstrip("\n").partition("#")
    parts = body.split()
    if len(parts) < 2 or "/" not in parts[1]:
        continue
    port, proto = parts[1].split("/", 1)
    rows.append((parts[0], int(port), proto, " ".join(parts[2:]), comment.strip().replace(",", ";")))
db.executemany("INSERT INTO services (name, port, proto, aliases, comment) VALUES (?, ?, ?, ?, ?)", rows)
db.commit()
EOF
sqlite3 "$tmp/db.sqlite" .dump | cap > "$dir/sqlite.sql"
sqlite3 -csv -header "$tmp/db.sqlite" "SELECT * FROM services" | cap > "$dir/sqlite.csv"
sqlite3 -separator $'\t' "$tmp/db.sqlite" "SELECT * FROM services" | cap > "$dir/sqlite.tsv"

# --- pg_dump-style COPY text and a mysqldump-style dump of the same rows
python3 - "$tmp/db.sqlite" "$dir/pg_copy.sql" "$dir/mysqldump.sql" "$limit" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT id, name, port, proto, aliases, comment FROM services").fetchall()
limit = int(sys.argv[4])

def pg(v):
    if v is None or v == "":
        return "\\N"
    return str(v).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")

out = ["--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\nSET client_encoding = 'UTF8';\n\n",
       "CREATE TABLE public.services (\n    id integer NOT NULL,\n    name text,\n    port integer,\n"
       "    proto text,\n    aliases text,\n    comment text\n);\n\n",
       "COPY public.services (id, name, port, proto, aliases, comment) FROM stdin;\n"]
size = sum(len(s) for s in out)
for r in rows:
    line = "\t".join(pg(v) for v in r) + "\n"
    if size + len(line) + 40 > limit:
        break
    out.append(line)
    size += len(line)
out.append("\\.\n\n\n--\n-- PostgreSQL database dump complete\n--\n\n")
open(sys.argv[2], "w").write("".join(out))

def my(v):
    if v is None:
        return "NULL"
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("\\", "\\\\").replace("'", "\\'") + "'"

head = ("-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)\n--\n-- Host: localhost    Database: netdb\n"
        "-- ------------------------------------------------------\n-- Server version\t8.0.36\n\n"
        "/*!40101 SET NAMES utf8mb4 */;\n\n--\n-- Table structure for table `services`\n--\n\n"
        "DROP TABLE IF EXISTS `services`;\nCREATE TABLE `services` (\n  `id` int NOT NULL AUTO_INCREMENT,\n"
        "  `name` varchar(64) DEFAULT NULL,\n  `port` int DEFAULT NULL,\n  `proto` varchar(8) DEFAULT NULL,\n"
        "  `aliases` varchar(255) DEFAULT NULL,\n  `comment` text,\n  PRIMARY KEY (`id`)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n\n--\n-- Dumping data for table `services`\n--\n\n"
        "LOCK TABLES `services` WRITE;\n")
tail = "UNLOCK TABLES;\n\n-- Dump completed on 2026-03-02  6:25:00\n"
out, size, i = [head], len(head) + len(tail), 0
while i < len(rows):
    stmt = "INSERT INTO `services` VALUES " + ",".join(
        "(" + ",".join(my(v) for v in r) + ")" for r in rows[i:i + 60]) + ";\n"
    if size + len(stmt) > limit:
        break
    out.append(stmt)
    size += len(stmt)
    i += 60
out.append(tail)
open(sys.argv[3], "w").write("".join(out))
EOF

# --- nginx on loopback: a JSON-escaped log and the combined log
mkdir -p "$tmp/nginx"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
port2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
  log_format jsonl escape=json '{"time":"\$time_iso8601","remote_addr":"\$http_x_forwarded_for","request":"\$request",'
                               '"status":\$status,"bytes":\$body_bytes_sent,"referer":"\$http_referer",'
                               '"agent":"\$http_user_agent","request_time":\$request_time}';
  log_format combined_xff '\$http_x_forwarded_for - \$remote_user [\$time_local] "\$request" \$status '
                          '\$body_bytes_sent "\$http_referer" "\$http_user_agent"';
  access_log $tmp/nginx.jsonl jsonl;
  access_log $tmp/nginx.log combined_xff;
  server {
    listen 127.0.0.1:$port;
    root /usr/share/doc;
    autoindex on;
  }
  server {
    listen 127.0.0.1:$port2;
    root /usr/share/doc;
    autoindex on;
    access_log $tmp/combined.log combined;
  }
}
EOF
/usr/sbin/nginx -c "$tmp/nginx/nginx.conf" &
python3 - "$port" <<'EOF'
import http.client, random, sys, time, urllib.parse
port = int(sys.argv[1])
for _ in range(100):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/")
        c.getresponse().read()
        break
    except OSError:
        time.sleep(0.05)
rnd = random.Random(20260302)
paths = ["/", "/bash/", "/coreutils/copyright", "/gzip/changelog.Debian.gz", "/sqlite3/copyright", "/missing.html",
         "/tar/", "/zstd/copyright", "/perl/", "/robots.txt", "/a b\"quoted\".txt", "/caf\u00e9/"]
agents = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
          "curl/7.88.1", "python-requests/2.28.1", "Mozilla/5.0 (compatible; Googlebot/2.1)",
          "agent with \"quotes\" and \\ backslash"]
conn = http.client.HTTPConnection("127.0.0.1", port)
for i in range(700):
    client = "10.%d.%d.%d" % (rnd.randint(0, 3), rnd.randint(0, 255), rnd.randint(1, 254))
    headers = {"User-Agent": rnd.choice(agents), "X-Forwarded-For": client}
    if rnd.random() < 0.3:
        headers["Referer"] = "http://docs.example.org" + rnd.choice(paths)
    path = rnd.choice(paths)
    conn.request("HEAD" if rnd.random() < 0.05 else "GET", urllib.parse.quote(path, safe="/\""),
                 headers=headers)
    conn.getresponse().read()
conn.close()
EOF
# curl fetching a few real files and a missing one, with a handful of agents,
# a quarter of the requests with a referer.
curl_paths=(/ /bash/ /coreutils/copyright /gzip/changelog.Debian.gz /tar/copyright /sqlite3/ /favicon.ico
            /robots.txt /missing.html)
curl_agents=("curl/7.88.1" "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"
             "Wget/1.21.3" "python-requests/2.28.1")
RANDOM=20260302
for _ in $(seq 600); do
  referer=()
  if (( RANDOM % 4 == 0 )); then referer=(-e "http://127.0.0.1:$port2/"); fi
  curl -s -o /dev/null -A "${curl_agents[RANDOM % ${#curl_agents[@]}]}" "${referer[@]}" \
    "http://127.0.0.1:$port2${curl_paths[RANDOM % ${#curl_paths[@]}]}"
done
kill "$(cat "$tmp/nginx.pid")"
wait || true
rm -f "$tmp/nginx.pid"
tail -n +2 "$tmp/nginx.jsonl" | cap > "$dir/nginx.jsonl"
tail -n +2 "$tmp/nginx.log" | cap > "$dir/nginx.log"
cap < "$tmp/combined.log" > "$dir/combined.log"

# --- syslog lines from util-linux logger, received on a datagram socket
for form in rfc3164 rfc5424; do
  python3 - "$tmp/log.sock" "$tmp/$form.log" <<'EOF' &
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
open(path + ".ready", "w").close()
s.settimeout(30)
with open(out, "wb") as f:
    while True:
        try:
            msg = s.recv(65536)
        except socket.timeout:
            break
        if msg == b"done":
            break
        f.write(msg.rstrip(b"\n") + b"\n")
EOF
  receiver=$!
  for _ in $(seq 100); do [ -e "$tmp/log.sock.ready" ] && break; sleep 0.05; done
  # One logger a tag, each sending its lines from standard input in turn.
  for round in 1 2 3 4; do
    seq $((round * 20 - 19)) $((round * 20)) | while read -r i; do
      echo "Accepted publickey for user$((i % 7)) from 10.0.$((i % 11)).$((i % 97)) port $((40000 + i * 37)) ssh2"
    done | logger --$form -u "$tmp/log.sock" -t sshd -i -p auth.info
    seq 1 20 | while read -r i; do
      echo "(root) CMD (cd / && run-parts --report /etc/cron.hourly)"
    done | logger --$form -u "$tmp/log.sock" -t CRON -i -p cron.info
    seq $((round * 20 - 19)) $((round * 20)) | while read -r i; do
      echo "[$((i * 13)).$((i * 7919 % 1000000))] eth0: link up, 1000Mbps, full-duplex"
    done | logger --$form -u "$tmp/log.sock" -t kernel -p kern.warning
    seq $((round * 20 - 19)) $((round * 20)) | while read -r i; do
      echo "job $i finished in $((i * 37 % 900))ms status=ok"
    done | logger --$form -u "$tmp/log.sock" -t app -p user.notice
    seq $((round * 20 - 19)) $((round * 20)) | while read -r i; do
      echo "Started session $i of user u$((i % 5))."
    done | logger --$form -u "$tmp/log.sock" -t systemd -p daemon.info
  done
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"done", sys.argv[1])' "$tmp/log.sock"
  wait "$receiver"
  rm -f "$tmp/log.sock" "$tmp/log.sock.ready"
done
cap < "$tmp/rfc3164.log" > "$dir/syslog3164.log"
cap < "$tmp/rfc5424.log" > "$dir/syslog5424.log"

if [ -r /var/log/dpkg.log ]; then
  cap < /var/log/dpkg.log > "$dir/dpkg.log"
fi

ls -l "$dir"
