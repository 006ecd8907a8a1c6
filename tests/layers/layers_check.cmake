cmake_minimum_required(VERSION 3.25)
# The layers' rule, checked the way the build enforces it: each layer's headers are reached
# through the view of src/ its library compiles with (build/layer-views/<layer>), which holds
# only that layer and the ones below it. Every header must preprocess from its own layer's
# view, and no header of a layer above may be found from it.
#   cmake -DCXX=<compiler> -DVIEWS=<layer-views> -DSOURCE=<source dir> -DWORK=<dir> -P this
set(order platform bus plant services tools app)
set(uses_platform platform)
set(uses_bus bus platform)
set(uses_plant plant bus platform)
set(uses_services services plant bus platform)
set(uses_tools tools plant bus platform)
set(uses_app app tools services plant bus platform)

file(MAKE_DIRECTORY ${WORK})
set(failures "")

function(preprocess view include result)
  set(probe ${WORK}/probe.cpp)
  file(WRITE ${probe} "#include \"${include}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -E -o /dev/null -I${VIEWS}/${view} ${probe}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(preprocess_error "${err}" PARENT_SCOPE)
endfunction()

foreach(layer ${order})
  file(GLOB headers RELATIVE ${SOURCE}/src ${SOURCE}/src/${layer}/*.h)
  foreach(header ${headers})
    preprocess(${layer} ${header} rc)
    if(NOT rc EQUAL 0)
      string(APPEND failures "${header} does not build in its own layer:\n${preprocess_error}\n")
    endif()
  endforeach()
  foreach(other ${order})
    if(other IN_LIST uses_${layer})
      continue()
    endif()
    file(GLOB above RELATIVE ${SOURCE}/src ${SOURCE}/src/${other}/*.h)
    list(GET above 0 header)
    preprocess(${layer} ${header} rc)
    if(rc EQUAL 0)
      string(APPEND failures "${layer} can include ${header}, of a layer it may not use\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every header builds in its layer; no layer reaches a layer it may not use")
