#!/usr/bin/env bash
# What the Dockerfile builds, without a container engine: the same configure,
# build and install steps into a staging folder, then the installed game
# started from there as the image starts it (its ENTRYPOINT and CMD, its
# WORKDIR), probed by the image's HEALTHCHECK, a TCP player and the page.
# Argument: a scratch folder (default build-image/ in the source tree).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: the game is started from inside the staging folder.
work=$(realpath -m "${1:-$src/build-image}")
dockerfile=$src/Dockerfile

# The steps, as the Dockerfile writes them: a change there must be made here.
configure='-G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELVAUNTY_BUILD_TESTS=OFF -DKESTRELVAUNTY_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/opt/kestrelvaunty'
for step in "cmake -S . -B /build $configure" "cmake --build /build" "DESTDIR=/staging cmake --install /build" \
            "install -D -m 0755 deploy/healthcheck.sh /staging/opt/kestrelvaunty/bin/kv-healthcheck" \
            "FROM debian:12 AS build" "COPY --from=build /staging/opt/kestrelvaunty /opt/kestrelvaunty" "USER 10001"; do
  grep -qF -- "$step" "$dockerfile" || { echo "check-image: the Dockerfile no longer has: $step" >&2; exit 1; }
done

# A JSON array of the Dockerfile (no spaces inside its items) as words.
json_words() { grep -m1 "^$1 \[" "$dockerfile" | sed -e "s/^$1 //" -e 's/[][",]/ /g'; }
read -r -a entry <<<"$(json_words ENTRYPOINT)"
entrypoint=${entry[0]}
read -r -a args <<<"$(json_words CMD)"
read -r -a health <<<"$(grep -m1 '^HEALTHCHECK' "$dockerfile" | sed -e 's/.*CMD //' -e 's/[][",]/ /g')"
workdir=$(grep -m1 '^WORKDIR /opt' "$dockerfile" | cut -d' ' -f2)

rm -rf "$work"
# shellcheck disable=SC2086 # $configure is a list of options
cmake -S "$src" -B "$work/build" $configure
cmake --build "$work/build"
staging=$work/staging
DESTDIR=$staging cmake --install "$work/build"
install -D -m 0755 "$src/deploy/healthcheck.sh" "$staging/opt/kestrelvaunty/bin/kv-healthcheck"

# Only what the runtime stage copies, and what the game needs of it.
for f in bin/grid_game bin/kv-healthcheck share/kestrelvaunty/web/index.html share/kestrelvaunty/web/kestrelvaunty.js \
         share/kestrelvaunty/map/arena.txt; do
  [ -e "$staging/opt/kestrelvaunty/$f" ] || { echo "check-image: missing /opt/kestrelvaunty/$f" >&2; exit 1; }
done

port() {
  local i
  for ((i = 0; i < ${#args[@]} - 1; i++)); do
    if [ "${args[i]}" = "$1" ]; then echo "${args[i + 1]}"; fi
  done
}
game_port=$(port --port)
web_port=$(port --web-port)
log=$work/game.log
# Without AGONES_SDK_HTTP_PORT the fleet module stays inactive: the game
# runs alone, as under `docker run`.
(cd "$staging$workdir" && exec env -u AGONES_SDK_HTTP_PORT "$staging$entrypoint" "${args[@]}") >"$log" 2>&1 &
game=$!
stop() { kill -TERM "$game" 2>/dev/null || true; }
trap stop EXIT

healthy=0
for _ in $(seq 1 100); do
  if "$staging${health[0]}" "${health[@]:1}" 2>/dev/null; then healthy=1; break; fi
  kill -0 "$game" 2>/dev/null || break
  sleep 0.1
done
[ "$healthy" = 1 ] || { echo "check-image: the HEALTHCHECK never passed" >&2; cat "$log" >&2; exit 1; }

# A TCP player: request port, then notification port, then GET map.
exec 3<>"/dev/tcp/127.0.0.1/$game_port"
exec 4<>"/dev/tcp/127.0.0.1/$((game_port + 1))"
printf 'GET map' >&3
IFS= read -r -t 5 map <&3 || true
exec 3>&- 4>&-
[[ $map == "{"*'"width"'* ]] || { echo "check-image: GET map answered '$map'" >&2; exit 1; }

# The page files, from the installed share/kestrelvaunty/web.
exec 5<>"/dev/tcp/127.0.0.1/$web_port"
printf 'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&5
page=$(timeout 5 cat <&5 || true)
exec 5>&-
[[ $page == "HTTP/1.1 200"*"<html"* || $page == "HTTP/1.1 200"*"<!doctype html"* ]] ||
  { echo "check-image: GET / did not give the page" >&2; exit 1; }

# SIGTERM stops it with status 0, as Kubernetes stops the container.
trap - EXIT
kill -TERM "$game"
status=0
wait "$game" || status=$?
[ "$status" = 0 ] || { echo "check-image: the game exited with $status after SIGTERM" >&2; cat "$log" >&2; exit 1; }
echo "check-image: passed (installed grid_game served, healthy, stopped cleanly)"
