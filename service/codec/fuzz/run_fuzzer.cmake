# Runs one fuzz target for a bounded time on a fresh copy of its seed corpus, so
# that the inputs it finds (and any crash file) land in the build folder, never in
# the source tree.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
file(GLOB seeds "${SEEDS}/*")
if(seeds)
  file(COPY ${seeds} DESTINATION "${WORK}/corpus")
endif()
execute_process(
  COMMAND "${FUZZER}" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -max_len=8192
          "-artifact_prefix=${WORK}/" "${WORK}/corpus"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); see ${WORK}")
endif()
