# Header layers, checked by the build (target zel_layers) whenever a header or a source it covers
# changes. Run as: cmake -DROOT=<source dir> -DSTAMP=<file> -P check_layers.cmake
#
# Layers, lowest first. A header under include/zel/ may include only headers of its own layer or
# a lower one, and never a private header from src/. libzel/ (the core library, which never links
# the runtime) may include only the shared types and its own API besides its private neighbours.
# The runtime's equation state holds kernel records but never sees the backend policy, which
# needs the equation back; of the runtime, only evaluation dispatch (caching.hpp) sits above the
# policy and calls it, so src/rt/ sources never include the policy themselves.
set(layer_1 core_api invariant errc fnv op scalar_rules want options columns coloring arena expr blocks scatter plan
    plan_view batch_blocks huge_pages mapped_array prefault unlocked)  # shared types
set(layer_2 corelib)                   # the core library's API
set(layer_3 kernel_record process_compiler)  # kernel records, the process-wide JIT
set(layer_4 equation)                  # the state an equation owns
set(layer_5 policy)                    # backend policy: kernel access per Want
set(layer_6 interpreter caching archive)  # interpreter, evaluation dispatch, archives
set(top 6)
set(core_library_top 2)

set(faults "")
foreach(level RANGE 1 ${top})
  foreach(h ${layer_${level}})
    set(rank_${h} ${level})
  endforeach()
endforeach()

# Quoted includes of `file`, one "line:target" entry per include.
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
    string(APPEND faults "include/zel/${name}.hpp has no layer: add it to cmake/check_layers.cmake\n")
    continue()
  endif()
  quoted_includes(${path} targets)
  foreach(t ${targets})
    if(NOT t MATCHES "^zel/([a-z_0-9]+)\\.hpp$")
      string(APPEND faults "include/zel/${name}.hpp includes \"${t}\", which is not a public header\n")
    elseif(DEFINED rank_${CMAKE_MATCH_1} AND rank_${CMAKE_MATCH_1} GREATER rank_${name})
      string(APPEND faults "include/zel/${name}.hpp (layer ${rank_${name}}) includes \"${t}\" (layer ${rank_${CMAKE_MATCH_1}})\n")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE core_sources ${ROOT}/libzel/*.cpp ${ROOT}/libzel/*.hpp)
foreach(path ${core_sources})
  file(RELATIVE_PATH rel ${ROOT} ${path})
  quoted_includes(${path} targets)
  foreach(t ${targets})
    if(t MATCHES "^zel/([a-z_0-9]+)\\.hpp$")
      if(NOT DEFINED rank_${CMAKE_MATCH_1} OR rank_${CMAKE_MATCH_1} GREATER core_library_top)
        string(APPEND faults "${rel} includes \"${t}\": the core library sees only the shared types and its API\n")
      endif()
    elseif(t MATCHES "^(rt|jit|py)/")
      string(APPEND faults "${rel} includes \"${t}\", a header of the module's private sources\n")
    endif()
  endforeach()
endforeach()

file(GLOB rt_sources ${ROOT}/src/rt/*.cpp ${ROOT}/src/rt/*.hpp ${ROOT}/src/rt/interpreter/*.cpp
     ${ROOT}/src/rt/interpreter/*.hpp)
foreach(path ${rt_sources})
  file(RELATIVE_PATH rel ${ROOT} ${path})
  quoted_includes(${path} targets)
  foreach(t ${targets})
    if(t MATCHES "^zel/([a-z_0-9]+)\\.hpp$")
      if(DEFINED rank_${CMAKE_MATCH_1} AND rank_${CMAKE_MATCH_1} EQUAL 5)
        string(APPEND faults "${rel} includes \"${t}\": the runtime reaches the backend policy through dispatch\n")
      endif()
    elseif(t MATCHES "^py/")
      string(APPEND faults "${rel} includes \"${t}\": the runtime never sees the Python surface\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "header layers broken (see cmake/check_layers.cmake)")
endif()
file(TOUCH ${STAMP})
