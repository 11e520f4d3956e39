#!/bin/sh
# try-readme.sh TOP OUT: from the unpacked archive TOP, starts bin/quv-server
# on a free port, runs the first java command line of TOP/README.txt (its
# "  $ java ..." line, with that port for 4711) and stops the server once it
# has seen the JVM go. Writes OUT.server, OUT.java and OUT.port; exits with
# the java line's status. Plain sh: it runs in roots that hold only a JDK.
set -u
top="$1" out="$2"
cd "$top" || exit 90
bin/quv-server --port 0 >"$out.server" 2>&1 &
pid=$!
port="" i=0
while [ -z "$port" ] && [ "$i" -lt 300 ]; do
  sleep 0.1
  port="$(sed -n 's/^quv-server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out.server")"
  i=$((i + 1))
done
if [ -z "$port" ]; then
  kill "$pid" 2>/dev/null
  echo "try-readme.sh: quv-server did not start" >>"$out.server"
  exit 91
fi
echo "$port" >"$out.port"
line="$(tr -d '\r' <README.txt | sed -n 's/^  \$ \(java .*\)$/\1/p' | head -n 1)"
[ -n "$line" ] || { kill "$pid"; echo "try-readme.sh: README.txt has no java line" >"$out.java"; exit 92; }
line="$(echo "$line" | sed "s/-Dcollector-port=4711/-Dcollector-port=$port/")"
timeout 300 sh -c "$line" >"$out.java" 2>&1
status=$?
i=0
while ! grep -q ' finished: ' "$out.server" && [ "$i" -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit "$status"
