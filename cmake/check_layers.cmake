# Header layers, checked by the build (target zel_layers) whenever a header or a source it covers
# changes. Run as: cmake -DROOT=<source dir> -DSTAMP=<file> -P check_layers.cmake
#
# Headers live by audience:
#   include/zel/  what the core library and the module share: shared types, then the core
#                 library's API (corelib.hpp). Such a header includes only lower ones of its kind.
#   libzel/       the core library's sources and private headers (included by their bare name).
#                 The core library never links the module's sources, so it sees include/zel/ and
#                 its own neighbours, nothing under src/.
#   src/rt/       the runtime: arena, algebra, derivatives, plans, the interpreter, dispatch,
#                 archives. Below the Python surface, which it never sees. Of the backend policy
#                 (src/jit/kernel_access.hpp), which needs the equation state back, only
#                 evaluation dispatch (src/rt/dispatch.hpp) sits above it and calls it.
#   src/jit/      run settings, kernel records and slots, the process-wide JIT, backend policy.
#                 Never sees the Python surface.
#   src/py/       the Python surface: may include anything above.
cmake_policy(SET CMP0057 NEW)
set(layer_1 core_api kernel_scratch kernel_externals invariant errc fnv op options worker_pool prefault big_memory coloring plan plan_view repetition)  # shared types
set(layer_2 corelib sealed_object)                                                               # the core library's API
set(top 2)

set(faults "")
foreach(level RANGE 1 ${top})
  foreach(h ${layer_${level}})
    set(rank_${h} ${level})
  endforeach()
endforeach()

# Quoted includes of `file`, one entry per include.
function(quoted_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(found "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    list(APPEND found "${target}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB headers ${ROOT}/include/zel/*.hpp)
foreach(path ${headers})
  get_filename_component(name ${path} NAME_WE)
  if(NOT DEFINED rank_${name})
    string(APPEND faults "include/zel/${name}.hpp has no layer: add it to cmake/check_layers.cmake (only "
                         "what the core library and the module share belongs in include/zel/)\n")
    continue()
  endif()
  quoted_includes(${path} targets)
  foreach(t ${targets})
    if(NOT t MATCHES "^zel/([a-z_0-9]+)\\.hpp$")
      string(APPEND faults "include/zel/${name}.hpp includes \"${t}\", which is not a shared header\n")
    elseif(DEFINED rank_${CMAKE_MATCH_1} AND rank_${CMAKE_MATCH_1} GREATER rank_${name})
      string(APPEND faults "include/zel/${name}.hpp (layer ${rank_${name}}) includes \"${t}\" (layer ${rank_${CMAKE_MATCH_1}})\n")
    endif()
  endforeach()
endforeach()

# Checks every quoted include of the files matched by `globs` against the regular expression of
# what they may not include; `why` is the fault's reason.
function(forbid globs forbidden why)
  file(GLOB_RECURSE paths ${globs})
  foreach(path ${paths})
    file(RELATIVE_PATH rel ${ROOT} ${path})
    quoted_includes(${path} targets)
    foreach(t ${targets})
      if(t MATCHES "${forbidden}")
        string(APPEND faults "${rel} includes \"${t}\": ${why}\n")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

forbid("${ROOT}/libzel/*.cpp;${ROOT}/libzel/*.hpp" "^(rt|jit|py)/"
       "the core library sees only include/zel/ and its own neighbours")
forbid("${ROOT}/src/*.cpp;${ROOT}/src/*.hpp" "^[a-z_0-9]+\\.hpp$"
       "the module's sources name their headers by directory (rt/, jit/, py/, zel/)")
forbid("${ROOT}/src/rt/*.cpp;${ROOT}/src/rt/*.hpp" "^py/" "the runtime never sees the Python surface")
forbid("${ROOT}/src/jit/*.cpp;${ROOT}/src/jit/*.hpp" "^py/" "the backend policy never sees the Python surface")

# Of the runtime, only dispatch includes the backend policy.
file(GLOB_RECURSE rt_files ${ROOT}/src/rt/*.cpp ${ROOT}/src/rt/*.hpp)
foreach(path ${rt_files})
  file(RELATIVE_PATH rel ${ROOT} ${path})
  if(rel STREQUAL "src/rt/dispatch.hpp")
    continue()
  endif()
  quoted_includes(${path} targets)
  if("jit/kernel_access.hpp" IN_LIST targets)
    string(APPEND faults "${rel} includes \"jit/kernel_access.hpp\": the runtime reaches the backend policy through dispatch\n")
  endif()
endforeach()

if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "header layers broken (see cmake/check_layers.cmake)")
endif()
file(TOUCH ${STAMP})
