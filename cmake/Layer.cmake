# One static library per layer, made of every .cpp in its folder, linked only downward.
# Sources include "<layer>/x.h" relative to src/, yet src/ itself is on no include path: each
# layer has an include root of its own in the build tree that holds only "<layer>" (a link to
# src/<layer>), added PUBLIC to the layer's target. It reaches the layer and whatever links it,
# never a layer below, so an upward include fails to compile.
set(VELMORINTH_LAYER_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

# Sets <out> to the include root that exposes src/<layer> and nothing else.
function(velmorinth_layer_include_root layer out)
  set(root ${VELMORINTH_LAYER_INCLUDE_DIR}/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# A static library compiling sources of one layer under that layer's rule. Also used where a
# program recompiles layer sources itself.
function(velmorinth_layer_library target layer)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  velmorinth_layer_include_root(${layer} root)
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_DEPS})
endfunction()

function(velmorinth_layer name)
  cmake_parse_arguments(L "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources AND NOT L_EXTRA_SOURCES)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// layer without sources yet\n")
    set(sources ${stub})
  endif()
  velmorinth_layer_library(${name} ${name} SOURCES ${sources} ${L_EXTRA_SOURCES} DEPS ${L_DEPS})
  # The fuzz configuration instruments the layers the fuzz targets link; whatever links a layer
  # then links the sanitizer runtimes too.
  if(VELMORINTH_FUZZ_INSTRUMENT)
    target_compile_options(${name} PRIVATE ${VELMORINTH_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)
    target_link_options(${name} INTERFACE ${VELMORINTH_FUZZ_SANITIZERS})
  endif()
endfunction()
