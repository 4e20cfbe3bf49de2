#!/usr/bin/env bash
# The image's HEALTHCHECK: GET /healthz on the game's web port answers 200.
# Bash's /dev/tcp keeps the image free of curl. Argument: the web port.
set -euo pipefail
port=${1:?web port}
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
IFS= read -r -t 3 status <&3
[[ $status == "HTTP/1.1 200"* ]]
