# A fresh copy of a seed corpus for one fuzz run: the fuzzer writes new inputs
# into it, never into the source tree.
file(REMOVE_RECURSE "${DST}")
file(MAKE_DIRECTORY "${DST}")
file(GLOB seeds "${SRC}/*")
if(seeds)
  file(COPY ${seeds} DESTINATION "${DST}")
endif()
