# Writes OUT: the source revision and compiler a program was built from, read by tools/sweep.
# Run at every build (cmake -P) rather than compiled in, so that a commit that changes no code
# leaves the program byte for byte as it was. A tree with uncommitted changes gets "-dirty-"
# and the start of the sha256 of its status and diff; a source outside git an empty revision.
#   cmake -DSOURCE=DIR -DOUT=FILE "-DCOMPILER=ID VERSION" -P provenance.cmake
set(revision "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse HEAD RESULT_VARIABLE failed
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    # Status lists untracked files too, which the diff leaves out.
    execute_process(COMMAND ${GIT} -C ${SOURCE} status --porcelain
                    OUTPUT_VARIABLE status ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SOURCE} diff --no-ext-diff --binary HEAD --
                    RESULT_VARIABLE failed OUTPUT_VARIABLE diff ERROR_QUIET)
    set(revision ${head})
    if(failed)
      set(revision "${head}-dirty")
    elseif(NOT status STREQUAL "")
      string(SHA256 digest "${status}${diff}")
      string(SUBSTRING ${digest} 0 12 digest)
      set(revision "${head}-dirty-${digest}")
    endif()
  endif()
endif()
set(text "source_revision: ${revision}\ncompiler: ${COMPILER}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
