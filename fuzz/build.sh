#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/*_fuzz.cpp) and make_seeds with
# clang++-16, ASan and UBSan into OUT_DIR (default build-fuzz) through a
# generated Ninja file, so later runs only rebuild what changed.
#
# Debian 12's clang cannot see libstdc++ 12's std::expected: the header is
# gated on __cpp_concepts >= 202002L, which clang 16 does not announce though
# it supports what the header uses. We announce it, and enable Asio's
# co_await support, which Asio only detects on GCC.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/install-deps.sh installs clang-16)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ "$out" != "$root/fuzz" ] || { echo "fuzz: the output directory must not be fuzz/ itself" >&2; exit 1; }

# The sources the harnesses reach, compiled with coverage instrumentation.
srcs=(
  src/core/clock.cpp src/core/fs.cpp src/core/json.cpp src/core/json_dump.cpp src/core/log.cpp src/core/paths.cpp
  src/core/state_file.cpp src/core/uuid.cpp src/core/walk.cpp src/core/safe_write.cpp src/core/bounded_read.cpp
  src/core/file_names.cpp src/core/fd_io.cpp src/core/hex.cpp src/core/json_reader.cpp src/core/rfc3339.cpp
  src/core/strings.cpp src/core/utf8.cpp src/skills/registry.cpp src/skills/scanner.cpp src/skills/scan_cache.cpp src/skills/skill.cpp
  src/sync/base64.cpp src/sync/message.cpp src/sync/state.cpp src/sync/syncable.cpp
  src/p2p/transport/async_io.cpp src/p2p/codec/base58.cpp src/p2p/protocols/identify.cpp src/p2p/codec/keys.cpp src/p2p/codec/multiaddr.cpp
  src/p2p/mux/multistream.cpp src/p2p/security/noise_xx.cpp src/p2p/codec/pb.cpp src/p2p/codec/peer_id.cpp src/p2p/codec/varint.cpp
  src/p2p/mux/yamux.cpp
  src/p2p/codec/dns_message.cpp src/core/http.cpp
  src/skills/frontmatter.cpp src/skills/text.cpp src/skills/settings.cpp
  src/sync/manifest.cpp src/sync/peers.cpp src/sync/identity.cpp
  src/team/client.cpp src/team/state.cpp src/team/time.cpp
)

{
  echo "cxx = $cxx"
  echo "cflags = -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
       "-DASIO_HAS_CO_AWAIT=1 -DQB_FUZZER_BUILD -I$root/src -I$root -g -O1 -fno-omit-frame-pointer" \
       "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
  echo "libs = -lfmt -lcurl -lssl -lcrypto -lpthread"
  echo "rule cxx"
  echo "  command = \$cxx -MMD -MF \$out.d \$cflags \$extra -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = CXX \$in"
  echo "rule ar"
  echo "  command = rm -f \$out && ar crs \$out \$in"
  echo "rule link"
  echo "  command = \$cxx -fsanitize=\$san,address,undefined \$in -o \$out \$libs"
  echo "  description = LINK \$out"
  objs=()
  for s in "${srcs[@]}"; do
    o="obj/${s%.cpp}.o"
    objs+=("$o")
    echo "build $o: cxx $root/$s"
  done
  echo "build libqb_fuzz.a: ar ${objs[*]}"
  for h in "$root"/fuzz/*_fuzz.cpp "$root"/fuzz/make_seeds.cpp; do
    name=$(basename "${h%.cpp}")
    echo "build obj/fuzz/$name.o: cxx $h"
    echo "  extra = -Wall -Wextra -Werror"
    echo "build $name: link obj/fuzz/$name.o libqb_fuzz.a"
    if [ "$name" = make_seeds ]; then echo "  san = fuzzer-no-link"; else echo "  san = fuzzer"; fi
  done
} > "$out/build.ninja.new"
# Leave an unchanged file alone so Ninja does not reread it for nothing.
if cmp -s "$out/build.ninja.new" "$out/build.ninja"; then rm "$out/build.ninja.new"; else mv "$out/build.ninja.new" "$out/build.ninja"; fi
ninja -C "$out" -j "${FUZZ_JOBS:-$(nproc)}" ${FUZZ_NINJA_FLAGS:-}
