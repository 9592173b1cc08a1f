# Sourced by run-sanitized.sh and run-fuzz.sh: configures their one build tree
# ($build, default build-fuzz) with clang, ASan and UBSan and fuzzer coverage,
# holding the libFuzzer targets, the unit tests, vornd and the test tools.
build=${FUZZ_BUILD:-build-fuzz}
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORND_FUZZ=ON -DVORND_TESTS=ON -DVORND_WERROR="${VORND_WERROR:-OFF}" \
  -DVORND_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
