# The sample game, grid_game, as a game server image for a fleet
# (deploy/agones/). Two stages: the build, then a runtime stage that holds
# only what the library's own install rules put under /opt/kestrelvaunty.
# deploy/check-image.sh performs the same build and install steps and starts
# the installed game, where no container engine exists (CI).
#
#   docker build -t kestrelvaunty/grid-game:0.1.0 .
#   docker run --rm -p 18642-18643:18642-18643 -p 8080:8080 kestrelvaunty/grid-game:0.1.0

FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cmake ninja-build g++ libboost-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELVAUNTY_BUILD_TESTS=OFF -DKESTRELVAUNTY_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/opt/kestrelvaunty \
 && cmake --build /build \
 && DESTDIR=/staging cmake --install /build \
 && install -D -m 0755 deploy/healthcheck.sh /staging/opt/kestrelvaunty/bin/kv-healthcheck

FROM debian:12
# libstdc++ and bash are in the base image already; nothing else is needed.
RUN useradd --system --uid 10001 --no-create-home --shell /usr/sbin/nologin game
COPY --from=build /staging/opt/kestrelvaunty /opt/kestrelvaunty
# The sample maps are found as map/... from here (grid_game --map).
WORKDIR /opt/kestrelvaunty/share/kestrelvaunty
USER 10001
# Requests on 18642, notifications on 18643, discovery on 18624 (UDP), the
# page and WebSocket players on 8080.
EXPOSE 18642/tcp 18643/tcp 18624/udp 8080/tcp
HEALTHCHECK --interval=5s --timeout=3s --start-period=5s --retries=3 CMD ["/opt/kestrelvaunty/bin/kv-healthcheck", "8080"]
# grid_game blocks SIGTERM and waits for it, so it stops cleanly as PID 1 too;
# it joins the fleet by itself when Agones sets AGONES_SDK_HTTP_PORT.
ENTRYPOINT ["/opt/kestrelvaunty/bin/grid_game"]
CMD ["--port", "18642", "--discovery-port", "18624", "--web-port", "8080"]
