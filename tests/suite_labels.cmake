# Gives the tests of one gtest executable their ctest labels; included by ctest after the tests
# of the executable were discovered (see tovrik_discover_gtests in CMakeLists.txt). Every test gets
#   - the labels of the executable (TOVRIK_LABELS_BASE, e.g. "faults");
#   - the labels its suite declares in its source with TOVRIK_SUITE_LABELS(Suite, label, …)
#     (tests/support/suite_labels.h), read here from TOVRIK_LABELS_SOURCES each time ctest
#     runs, so an edited declaration counts without configuring again;
#   - `slow` when its name begins with Slow: it waits on real minutes. Such a test is also
#     given a high COST, so that ctest starts it first where it has no times of its own yet (a
#     fresh build directory, as in CI) instead of leaving minutes of waiting to the end of a run.
# Input: TOVRIK_LABELS_TESTS, the discovered test names ("Suite.Name",
# "Prefix/Suite.Name/Param").

function(tovrik_label_suite_tests tests sources base)
  set(suites "")
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" declarations REGEX "^TOVRIK_SUITE_LABELS\\(")
    foreach(line IN LISTS declarations)
      if(NOT line MATCHES "^TOVRIK_SUITE_LABELS\\(([A-Za-z0-9_]+), *([A-Za-z0-9_, ]+)\\);")
        message(FATAL_ERROR "${src}: cannot read the declaration '${line}'")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      string(REPLACE "," ";" labels "${CMAKE_MATCH_2}")
      list(TRANSFORM labels STRIP)
      # The suite must be one of this file: a misspelt or renamed one would leave its tests
      # out of every stage that selects by the label.
      file(STRINGS "${src}" defined REGEX "^(TEST|TEST_F|TEST_P)\\(${suite},")
      if(NOT defined)
        message(FATAL_ERROR "${src}: labels declared for suite ${suite}, which has no test there")
      endif()
      list(APPEND suites "${suite}")
      list(APPEND "labels_of_${suite}" ${labels})
    endforeach()
  endforeach()

  foreach(test IN LISTS tests)
    set(labels ${base})
    if(test MATCHES "^([^/.]+/)?([^/.]+)\\.([^/]+)")
      set(suite "${CMAKE_MATCH_2}")
      set(name "${CMAKE_MATCH_3}")
      list(FIND suites "${suite}" declared)
      if(declared GREATER -1)
        list(APPEND labels ${labels_of_${suite}})
      endif()
      if(name MATCHES "^Slow")
        list(APPEND labels slow)
        set_tests_properties("${test}" PROPERTIES COST 1000)
      endif()
    endif()
    if(labels)
      list(REMOVE_DUPLICATES labels)
      set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()

tovrik_label_suite_tests("${TOVRIK_LABELS_TESTS}" "${TOVRIK_LABELS_SOURCES}"
                         "${TOVRIK_LABELS_BASE}")
